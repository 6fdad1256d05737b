/*
 * Signals a left press, then lets QLineEdit handle it normally.
 */
#include "ZAVCustomLineEdit.h"

#include <QMouseEvent>

void ZAVCustomLineEdit::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        emit clicked();
    QLineEdit::mousePressEvent(event);
}
