// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef MASTERTAB_H
#define MASTERTAB_H

#include "labeledinput.h"

#include <QWidget>

#include <optional>
#include <string>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QSpinBox;
class QVBoxLayout;

// A line of the settings file, "key=value", split at its first '='. Nothing is trimmed.
struct SettingLine
{
    std::string key;
    std::string value;
};

// Nothing for a line of at most one byte or a line starting with "//"; a line without '=' is its own key and
// value.
std::optional<SettingLine> read_setting_line(const std::string &line);

// A value read as strtol() reads base 10, if it starts with a number that fits in an int.
std::optional<int> read_integer(const std::string &value);
// A value read as strtod() reads it, if it starts with a number that is neither too large nor too small; a
// "nan" is no number.
std::optional<double> read_real(const std::string &value);
// The part of a path after its last '/'.
std::string file_name_of(const std::string &path);
// The bytes with every byte that is not printable ASCII, and the backslash, written as a C escape.
std::string escaped_for_terminal(const std::string &bytes);

void init_probas(QDoubleSpinBox *box);
// Makes current every item whose text is exactly the given text; the last such item stays current.
void select_choice(QComboBox *box, const QString &text);

// The "Master" page: the experiment's settings, as read from the settings file at start-up.
class MasterTab : public QWidget
{
    Q_OBJECT

public:
    MasterTab();
    ~MasterTab() override;

private:
    void loadCfg();
    void applySetting(const SettingLine &setting);

    QVBoxLayout *m_pageLayout = nullptr;
    LabeledInput<QComboBox> m_rom;
    LabeledInput<QComboBox> m_colorPalette;
    LabeledInput<QCheckBox> m_displayScreen;
    LabeledInput<QCheckBox> m_enableSound;
    LabeledInput<QCheckBox> m_freshPop;
    LabeledInput<QDoubleSpinBox> m_repeatActionProba;
    LabeledInput<QDoubleSpinBox> m_mutationRate;
    LabeledInput<QDoubleSpinBox> m_crossoverRate;
    LabeledInput<QSpinBox> m_testsPerAgent;
    LabeledInput<QSpinBox> m_testsMaxBySlave;
    LabeledInput<QSpinBox> m_tournamentSize;
    LabeledInput<QSpinBox> m_populationSize;
    LabeledInput<QSpinBox> m_iterations;
};

#endif // MASTERTAB_H
