// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef BYTESTRING_H
#define BYTESTRING_H

#include <QByteArray>
#include <QString>

#include <string>

// The launcher's files are bytes. A widget shows them one Latin-1 character per byte, up to the first NUL, so
// that the exact bytes of a machine name can be recovered from its check box and handed to the launch script.

inline QString text_from_bytes(const std::string &bytes)
{
    const auto end = bytes.find('\0');
    const auto length = end == std::string::npos ? bytes.size() : end;
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(length));
}

inline std::string bytes_up_to_nul(const QByteArray &bytes)
{
    const auto end = bytes.indexOf('\0');
    return { bytes.constData(), static_cast<std::size_t>(end < 0 ? bytes.size() : end) };
}

// The exact inverse of text_from_bytes() for every text it makes.
inline std::string bytes_from_text(const QString &text)
{
    return bytes_up_to_nul(text.toLatin1());
}

// Text that the user types (the host address) goes to the shell in UTF-8.
inline std::string utf8_from_text(const QString &text)
{
    return bytes_up_to_nul(text.toUtf8());
}

#endif // BYTESTRING_H
