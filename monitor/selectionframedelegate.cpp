// SPDX-License-Identifier: GPL-3.0-or-later
#include "selectionframedelegate.h"

#include <QPainter>

// Lets the base delegate draw the cell with the selected and focused flags taken away, then draws
// the frame over its edge.
void SelectionFrameDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                   const QModelIndex &index) const
{
    QStyleOptionViewItem plain(option);
    const bool framed = plain.state.testAnyFlags(QStyle::State_Selected | QStyle::State_HasFocus);
    plain.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
    QStyledItemDelegate::paint(painter, plain, index);
    if (!framed)
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(Qt::black, 0));
    // A 1 px outline reaches one pixel past the rectangle's width: for a 20 px cell, width 19
    // covers pixels 0 to 19.
    painter->drawRect(option.rect.adjusted(0, 0, -1, -1));
    painter->setPen(QPen(Qt::white, 0));
    painter->drawRect(option.rect.adjusted(1, 1, -2, -2));
    painter->restore();
}
