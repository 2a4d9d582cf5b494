// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOGVIEW_H
#define LOGVIEW_H

#include <QDialog>

class QPlainTextEdit;

// One slave's log, read-only, in a window of its own; a long log shows its end.
class LogView : public QDialog
{
    Q_OBJECT

public:
    LogView(const QString &title, const QString &path, QWidget *parent);

    // The end of the file, at most this many bytes of it.
    static constexpr qint64 shownBytes = 4 * 1024 * 1024;

private:
    QPlainTextEdit *m_text = nullptr;
};

#endif // LOGVIEW_H
