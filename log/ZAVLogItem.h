#pragma once
#include <QString>
#include <QStringList>

// One line for the log viewer.
struct ZAVLogItem
{
    QString page;
    QString level;   // "ERROR", "WARN", "INFO", "DEBUG", "UNKOWN" or empty
    QString content;
    QString ext_op;  // "APPEND", "REPLACE" or empty
    QStringList tags;
};
