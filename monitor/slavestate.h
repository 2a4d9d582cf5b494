// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SLAVESTATE_H
#define SLAVESTATE_H

#include <QByteArray>
#include <QColor>
#include <QString>

#include <array>

// What a cell of the grid shows: a slave's state as status_universal.sh reports it, with an exit of 0 told
// apart from the other exits.
enum class SlaveState {
    Waiting,
    Running,
    ExitedZero,
    ExitedOther,
    TimeLimit,
    Stopped,
    Killed,
    Lost,
    NotStarted,
    Unknown,
};

constexpr std::array<SlaveState, 10> allSlaveStates {
    SlaveState::Waiting, SlaveState::Running, SlaveState::ExitedZero, SlaveState::ExitedOther, SlaveState::TimeLimit,
    SlaveState::Stopped, SlaveState::Killed,  SlaveState::Lost,       SlaveState::NotStarted,  SlaveState::Unknown
};

// The state of a --tsv row from its state and status fields; a state word it does not know is Unknown.
SlaveState slave_state(const QByteArray &state, const QByteArray &status);

// The state in words, as the legend and the tool tips name it.
QString state_name(SlaveState state);

// The letter that marks the cell, so that the state does not rest on its colour alone.
QString state_glyph(SlaveState state);

// The cell's colour, from a palette that readers with the common colour blindnesses tell apart and that stays
// clear of the selection's blue, and the colour of its letter, black or white, whichever stands out more.
QColor state_colour(SlaveState state);
QColor glyph_colour(SlaveState state);

#endif // SLAVESTATE_H
