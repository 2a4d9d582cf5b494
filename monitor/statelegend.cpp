// SPDX-License-Identifier: GPL-3.0-or-later
#include "statelegend.h"

#include "slavestate.h"

#include <QGridLayout>
#include <QLabel>

// Builds the key to the grid's marks by walking allSlaveStates and pairing a swatch with its name,
// using the state functions for letter, colours and words.
StateLegend::StateLegend(QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QGridLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    constexpr int entriesPerRow = 5;
    int entry = 0;
    for (const SlaveState state : allSlaveStates) {
        auto *swatch = new QLabel(state_glyph(state));
        swatch->setAlignment(Qt::AlignCenter);
        swatch->setFixedSize(22, 18);
        swatch->setStyleSheet(QStringLiteral("background-color: %1; color: %2; border: 1px solid #808080;")
                                  .arg(state_colour(state).name(), glyph_colour(state).name()));
        swatch->setAccessibleName(QStringLiteral("%1 marks %2").arg(state_glyph(state), state_name(state)));
        auto *name = new QLabel(state_name(state));
        const int row = entry / entriesPerRow;
        // An entry takes two grid columns, swatch then name: entry 7 lands in row 1, columns 4 and
        // 5.
        const int column = (entry % entriesPerRow) * 2;
        layout->addWidget(swatch, row, column);
        layout->addWidget(name, row, column + 1);
        ++entry;
    }
    // Column 10, past the last pair, takes the spare width and keeps the pairs together.
    layout->setColumnStretch(entriesPerRow * 2, 1);
}
