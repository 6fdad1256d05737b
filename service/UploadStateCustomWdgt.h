#pragma once
#include <QWidget>

class QLabel;
class QProgressBar;

// The state cell of one upload row: the state's text above a progress bar.
class UploadStateCustomWdgt : public QWidget
{
    Q_OBJECT
public:
    explicit UploadStateCustomWdgt(QWidget *parent = nullptr);
    void SetUploadState(int state, int progress);

    QLabel *StateLabel() const { return m_label; }
    QProgressBar *ProgressBar() const { return m_progress; }

private:
    QLabel *m_label;
    QProgressBar *m_progress;
};
