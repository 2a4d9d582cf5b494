// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef INPLACETABLEMODEL_H
#define INPLACETABLEMODEL_H

#include <QAbstractTableModel>
#include <QSet>

#include <iterator>
#include <vector>

// A table whose rows a new answer replaces in place, each row known by a key: rows that go are removed, rows
// that come are inserted, and rows that stay are updated, so that views keep their selection, current cell,
// scroll position and accessible cells.
class InPlaceTableModel : public QAbstractTableModel
{
protected:
    using QAbstractTableModel::QAbstractTableModel;

    enum class Replaced { InPlace, RowsCameOrWent, NotInOrder };

    // Makes rows into next, calling update(row number, row, next row) for each row that stays. NotInOrder, with
    // nothing changed, when the rows that stay stand in another order in next.
    template <class Row, class KeyOf, class Update>
    Replaced replaceRows(std::vector<Row> &rows, std::vector<Row> &next, KeyOf keyOf, Update update)
    {
        using Key = decltype(keyOf(next.front()));
        QSet<Key> nextKeys;
        for (const Row &row : next)
            nextKeys.insert(keyOf(row));
        QSet<Key> kept;
        std::vector<Key> keptOrder;
        for (const Row &row : rows) {
            if (nextKeys.contains(keyOf(row))) {
                kept.insert(keyOf(row));
                keptOrder.push_back(keyOf(row));
            }
        }
        std::vector<Key> nextOrder;
        for (const Row &row : next) {
            if (kept.contains(keyOf(row)))
                nextOrder.push_back(keyOf(row));
        }
        if (keptOrder != nextOrder)
            return Replaced::NotInOrder;
        const bool cameOrWent = keptOrder.size() != rows.size() || nextOrder.size() != next.size();

        const auto at = [](auto &vector, int index) -> auto &
        {
            return vector.at(static_cast<std::size_t>(index));
        };
        // The rows that go, from the last, a run of neighbours at a time.
        for (int last = static_cast<int>(rows.size()) - 1; last >= 0;) {
            if (kept.contains(keyOf(at(rows, last)))) {
                --last;
                continue;
            }
            int first = last;
            while (first > 0 && !kept.contains(keyOf(at(rows, first - 1))))
                --first;
            beginRemoveRows({}, first, last);
            rows.erase(rows.begin() + first, rows.begin() + last + 1);
            endRemoveRows();
            last = first - 1;
        }
        // The rows that come, a run of neighbours at a time, and those that stay.
        const int count = static_cast<int>(next.size());
        for (int index = 0; index < count;) {
            if (index < static_cast<int>(rows.size()) && keyOf(at(rows, index)) == keyOf(at(next, index))) {
                update(index, at(rows, index), at(next, index));
                ++index;
                continue;
            }
            int end = index;
            while (end < count && !kept.contains(keyOf(at(next, end))))
                ++end;
            beginInsertRows({}, index, end - 1);
            rows.insert(rows.begin() + index, std::make_move_iterator(next.begin() + index),
                        std::make_move_iterator(next.begin() + end));
            endInsertRows();
            index = end;
        }
        return cameOrWent ? Replaced::RowsCameOrWent : Replaced::InPlace;
    }
};

#endif // INPLACETABLEMODEL_H
