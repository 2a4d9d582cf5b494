// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SELECTIONFRAMEDELEGATE_H
#define SELECTIONFRAMEDELEGATE_H

#include <QStyledItemDelegate>

// Paints a cell as it is, whether selected or not, so that its colour keeps saying its state; the selected or
// focused cell gets a frame instead: 1 px black outside, 1 px white inside, which shows on any colour.
class SelectionFrameDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static constexpr int frameWidth = 2;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

#endif // SELECTIONFRAMEDELEGATE_H
