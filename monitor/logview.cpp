// SPDX-License-Identifier: GPL-3.0-or-later
#include "logview.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QVBoxLayout>

// Builds a read-only window with the end of a file, read once at construction, or with the reason
// why it cannot be opened; closing the window also deletes it.
LogView::LogView(const QString &title, const QString &path, QWidget *parent)
    : QDialog(parent)
    , m_text(new QPlainTextEdit)
{
    setWindowTitle(title);
    setAttribute(Qt::WA_DeleteOnClose);
    m_text->setReadOnly(true);
    m_text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_text->setAccessibleName(title);
    m_text->setObjectName(QStringLiteral("logText"));

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_text->setPlainText(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    } else {
        // A 5 MiB file skips its first 1048576 bytes; for a file shorter than shownBytes the
        // difference is negative and becomes 0.
        const qint64 skipped = std::max<qint64>(0, file.size() - shownBytes);
        file.seek(skipped);
        QString text = QString::fromUtf8(file.read(shownBytes));
        if (skipped > 0)
            text.prepend(QStringLiteral("[the first %1 bytes are left out]\n").arg(skipped));
        m_text->setPlainText(text);
        // Only after the text is set, since setting it puts the cursor back at the start.
        m_text->moveCursor(QTextCursor::End);
    }

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_text);
    layout->addWidget(buttons);
    resize(760, 480);
}
