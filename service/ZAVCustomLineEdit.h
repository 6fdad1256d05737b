#pragma once
#include <QLineEdit>

// The upload window's path field: a left click asks for a file.
class ZAVCustomLineEdit : public QLineEdit
{
    Q_OBJECT
public:
    explicit ZAVCustomLineEdit(QWidget *parent = nullptr) : QLineEdit(parent) {}

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
};
