// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STATELEGEND_H
#define STATELEGEND_H

#include <QWidget>

// Every state of a slave with its colour and letter, as the grid's cells show them.
class StateLegend : public QWidget
{
    Q_OBJECT

public:
    explicit StateLegend(QWidget *parent);
};

#endif // STATELEGEND_H
