// SPDX-License-Identifier: GPL-3.0-or-later
#include "slavestate.h"

#include <cmath>

// Maps the state words of a status answer to SlaveState, and each state to the name, glyph and
// colours that stand for it. slave_state() is the one place where the words are read; the other
// functions take its result and hold no state of their own. glyph_colour() is worked out from
// state_colour(), so a changed background brings its matching glyph colour with it.
SlaveState slave_state(const QByteArray &state, const QByteArray &status)
{
    if (state == "waiting")
        return SlaveState::Waiting;
    if (state == "running")
        return SlaveState::Running;
    // The status is compared as text: "0" is success, while "3" or an empty status counts as
    // exited otherwise.
    if (state == "exited")
        return status == "0" ? SlaveState::ExitedZero : SlaveState::ExitedOther;
    if (state == "time-limit")
        return SlaveState::TimeLimit;
    if (state == "stopped")
        return SlaveState::Stopped;
    if (state == "killed")
        return SlaveState::Killed;
    if (state == "lost")
        return SlaveState::Lost;
    if (state == "not-started")
        return SlaveState::NotStarted;
    // A word not listed above, or an empty one, is shown as unknown instead of being refused.
    return SlaveState::Unknown;
}

QString state_name(SlaveState state)
{
    // With no default label, compilers can warn when a new state is left out; the text after the
    // switch serves Unknown.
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
    case SlaveState::Lost:
        return QStringLiteral("lost");
    case SlaveState::NotStarted:
        return QStringLiteral("not started");
    case SlaveState::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}

// No two states share a glyph, so a cell can be told apart without its colour.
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
    case SlaveState::Lost:
        return QStringLiteral("L");
    case SlaveState::NotStarted:
        return QStringLiteral("-");
    case SlaveState::Unknown:
        break;
    }
    return QStringLiteral("?");
}

QColor state_colour(SlaveState state)
{
    // The Okabe-Ito palette, with greys for the states in which nothing of the slave runs; its two blues made
    // paler and darker, away from the blue of a selection.
    switch (state) {
    case SlaveState::Waiting:
        return { 0xa6, 0xd2, 0xf0 };
    case SlaveState::Running:
        return { 0x00, 0x9e, 0x73 };
    case SlaveState::ExitedZero:
        return { 0x0b, 0x3d, 0x91 };
    case SlaveState::ExitedOther:
        return { 0xd5, 0x5e, 0x00 };
    case SlaveState::TimeLimit:
        return { 0xf0, 0xe4, 0x42 };
    case SlaveState::Stopped:
        return { 0xbb, 0xbb, 0xbb };
    case SlaveState::Killed:
        return { 0xcc, 0x79, 0xa7 };
    case SlaveState::Lost:
        return { 0xe6, 0x9f, 0x00 };
    case SlaveState::NotStarted:
        return { 0xf4, 0xf4, 0xf4 };
    case SlaveState::Unknown:
        break;
    }
    return { 0x40, 0x40, 0x40 };
}

namespace {

// Relative luminance, as WCAG defines it for contrast.
double relative_luminance(const QColor &colour)
{
    const auto linear = [](double channel) {
        // Undoes the sRGB gamma for a channel from 0 to 1; the weights below sum to 1, so black
        // gives 0 and white 1.
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

} // namespace

QColor glyph_colour(SlaveState state)
{
    // Black stands out more than white from a cell whose luminance is above the point where their contrasts meet:
    // (L + 0.05) / 0.05 = 1.05 / (L + 0.05).
    const double luminance = relative_luminance(state_colour(state));
    // The meeting point is about 0.179. The grey of Stopped, about 0.50, gets a black glyph; the
    // dark grey of Unknown, about 0.05, a white one.
    return luminance > std::sqrt(1.05 * 0.05) - 0.05 ? QColor(Qt::black) : QColor(Qt::white);
}
