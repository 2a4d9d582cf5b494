// SPDX-License-Identifier: GPL-3.0-or-later
#include "slavestate.h"

SlaveState slave_state(const QByteArray &state, const QByteArray &status)
{
    if (state == "waiting")
        return SlaveState::Waiting;
    if (state == "running")
        return SlaveState::Running;
    if (state == "exited")
        return status == "0" ? SlaveState::ExitedZero : SlaveState::ExitedOther;
    if (state == "time-limit")
        return SlaveState::TimeLimit;
    if (state == "stopped")
        return SlaveState::Stopped;
    if (state == "killed")
        return SlaveState::Killed;
    if (state == "not-started")
        return SlaveState::NotStarted;
    return SlaveState::Unknown;
}

QString state_name(SlaveState state)
{
    switch (state) {
    case SlaveState::Waiting:
        return QStringLiteral("waiting");
    case SlaveState::Running:
        return QStringLiteral("running");
    case SlaveState::ExitedZero:
        return QStringLiteral("exited with 0");
    case SlaveState::ExitedOther:
        return QStringLiteral("exited otherwise");
    case SlaveState::TimeLimit:
        return QStringLiteral("time limit");
    case SlaveState::Stopped:
        return QStringLiteral("stopped");
    case SlaveState::Killed:
        return QStringLiteral("killed");
    case SlaveState::NotStarted:
        return QStringLiteral("not started");
    case SlaveState::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}

QString state_glyph(SlaveState state)
{
    switch (state) {
    case SlaveState::Waiting:
        return QStringLiteral("W");
    case SlaveState::Running:
        return QStringLiteral("R");
    case SlaveState::ExitedZero:
        return QStringLiteral("0");
    case SlaveState::ExitedOther:
        return QStringLiteral("E");
    case SlaveState::TimeLimit:
        return QStringLiteral("T");
    case SlaveState::Stopped:
        return QStringLiteral("S");
    case SlaveState::Killed:
        return QStringLiteral("K");
    case SlaveState::NotStarted:
        return QStringLiteral("-");
    case SlaveState::Unknown:
        break;
    }
    return QStringLiteral("?");
}

QColor state_colour(SlaveState state)
{
    // The Okabe-Ito palette, with greys for the states in which nothing of the slave runs.
    switch (state) {
    case SlaveState::Waiting:
        return { 0x56, 0xb4, 0xe9 };
    case SlaveState::Running:
        return { 0x00, 0x9e, 0x73 };
    case SlaveState::ExitedZero:
        return { 0x00, 0x72, 0xb2 };
    case SlaveState::ExitedOther:
        return { 0xd5, 0x5e, 0x00 };
    case SlaveState::TimeLimit:
        return { 0xf0, 0xe4, 0x42 };
    case SlaveState::Stopped:
        return { 0xbb, 0xbb, 0xbb };
    case SlaveState::Killed:
        return { 0xcc, 0x79, 0xa7 };
    case SlaveState::NotStarted:
        return { 0xf4, 0xf4, 0xf4 };
    case SlaveState::Unknown:
        break;
    }
    return { 0x40, 0x40, 0x40 };
}

QColor glyph_colour(SlaveState state)
{
    const QColor background = state_colour(state);
    // Relative luminance, roughly: light cells get a black letter.
    const double luminance = 0.2126 * background.redF() + 0.7152 * background.greenF() + 0.0722 * background.blueF();
    return luminance > 0.4 ? QColor(Qt::black) : QColor(Qt::white);
}
