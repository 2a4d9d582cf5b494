// SPDX-License-Identifier: GPL-3.0-or-later
#include "mastertab.h"

#include "bytestring.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSpinBox>
#include <QStringList>
#include <QVBoxLayout>

#include <dirent.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

namespace {

// Builds the page of the master's settings, one captioned row for each, and fills it from the ROM
// directory and the settings file. The constructor makes the rows and their choices first, then
// loadCfg() reads the file line by line; read_setting_line() splits a line and applySetting()
// passes the value to the row of its key. That order matters, because a choice can be selected
// only once its list holds it. Both paths are relative, so the result depends on the directory the
// program is started in.
const char romDirectory[] = "../ale/roms";
const char settingsFile[] = "../src/config.config";

// The directory's entries in the order the file system lists them, hidden names left out; nothing when the
// directory cannot be opened.
std::optional<std::vector<std::string>> rom_names()
{
    DIR *directory = opendir(romDirectory);
    if (directory == nullptr)
        return std::nullopt;
    std::vector<std::string> names;
    // The launcher reads directories on its one thread only.
    while (const dirent *entry = readdir(directory)) { // NOLINT(concurrency-mt-unsafe)
        // This also leaves out the directory's own "." and ".." entries.
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    }
    closedir(directory);
    return names;
}

// A value is named by its start only, so that a huge line cannot flood the terminal.
void report_invalid_value(const SettingLine &setting)
{
    constexpr std::size_t shownBytes = 64;
    std::cout << "Ignoring invalid value \"" << escaped_for_terminal(setting.value.substr(0, shownBytes)) << '"';
    if (setting.value.size() > shownBytes)
        std::cout << "... (" << setting.value.size() << " bytes)";
    std::cout << " for " << setting.key << std::endl;
}

} // namespace

// A line of one character is skipped like an empty one. The first equals sign splits the line, so
// "a=b=c" has the key "a" and the value "b=c"; without one, the whole line is both key and value.
std::optional<SettingLine> read_setting_line(const std::string &line)
{
    if (line.size() <= 1 || line.compare(0, 2, "//") == 0)
        return std::nullopt;
    const auto equals = line.find('=');
    if (equals == std::string::npos)
        return SettingLine { line, line };
    return SettingLine { line.substr(0, equals), line.substr(equals + 1) };
}

// Reads the leading number and ignores what follows: "12abc" gives 12, while "abc" and an empty
// value give nothing.
std::optional<int> read_integer(const std::string &value)
{
    const char *start = value.c_str();
    char *end = nullptr;
    // strtol() sets errno on failure but does not clear it on success, so an old ERANGE would make
    // a good number look out of range.
    errno = 0;
    const long number = std::strtol(start, &end, 10);
    // Where long is wider than int, a number such as 3000000000 raises no ERANGE, and only the int
    // limits catch it.
    if (end == start || errno == ERANGE || number < INT_MIN || number > INT_MAX)
        return std::nullopt;
    return static_cast<int>(number);
}

// Works as read_integer() does, with strtod(), which follows LC_NUMERIC: "0.25" is read in full
// because main() sets that category to "C" before the page is built.
std::optional<double> read_real(const std::string &value)
{
    const char *start = value.c_str();
    char *end = nullptr;
    errno = 0;
    const double number = std::strtod(start, &end);
    // NaN parses without an error but compares false with any limit, so it is refused here.
    if (end == start || errno == ERANGE || std::isnan(number))
        return std::nullopt;
    return number;
}

std::string file_name_of(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string escaped_for_terminal(const std::string &bytes)
{
    static const char hexDigits[] = "0123456789abcdef";
    std::string escaped;
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xe9 is negative; unsigned, it gives the table
        // indexes 14 and 9 and comes out as \xe9.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\':
            // Doubling the backslash keeps a literal \n in the bytes distinct from an escaped line
            // feed.
            escaped += "\\\\";
            break;
        case '\t':
            escaped += "\\t";
            break;
        case '\n':
            escaped += "\\n";
            break;
        case '\r':
            escaped += "\\r";
            break;
        default:
            if (byte >= 0x20 && byte < 0x7f) {
                escaped += c;
            } else {
                escaped += "\\x";
                escaped += hexDigits[byte >> 4];
                escaped += hexDigits[byte & 0xf];
            }
        }
    }
    return escaped;
}

void init_probas(QDoubleSpinBox *box)
{
    box->setMaximum(1.0);
    box->setMinimum(0.0);
    box->setSingleStep(0.05);
}

// A text that matches no entry leaves the selection as it was; among equal entries the last one is
// selected.
void select_choice(QComboBox *box, const QString &text)
{
    for (int index = 0; index < box->count(); ++index) {
        if (box->itemText(index) == text)
            box->setCurrentIndex(index);
    }
}

// The rows are made in field order, with the ROM directory listed as soon as its row exists.
MasterTab::MasterTab()
{
    m_pageLayout = new QVBoxLayout;

    // cppcheck-suppress useInitializationList
    m_rom = make_labeled_input<QComboBox>(tr("Rom"));
    if (const auto names = rom_names()) {
        for (const std::string &name : *names)
            m_rom.input->insertItem(m_rom.input->count(), text_from_bytes(name));
    } else {
        std::cout << "Could not open ALE rom directory" << std::endl;
    }

    m_colorPalette = make_labeled_input<QComboBox>(tr("Color Palette"));
    m_colorPalette.input->insertItems(m_colorPalette.input->count(),
                                      { QStringLiteral("SECAM"), QStringLiteral("PAL"), QStringLiteral("standard") });

    m_displayScreen = make_labeled_input<QCheckBox>(tr("Display Screen"));
    m_enableSound = make_labeled_input<QCheckBox>(tr("Enable Sound"));
    m_freshPop = make_labeled_input<QCheckBox>(tr("Fresh Pop"));
    m_repeatActionProba = make_labeled_input<QDoubleSpinBox>(tr("Repeat action proba"));
    m_mutationRate = make_labeled_input<QDoubleSpinBox>(tr("Mutation rate"));
    m_crossoverRate = make_labeled_input<QDoubleSpinBox>(tr("Crossover rate"));
    m_testsPerAgent = make_labeled_input<QSpinBox>(tr("Nb tests / agent"));
    m_testsMaxBySlave = make_labeled_input<QSpinBox>(tr("Nb tests max by a slave on an agent"));
    m_tournamentSize = make_labeled_input<QSpinBox>(tr("Tournament Size"));
    m_populationSize = make_labeled_input<QSpinBox>(tr("Population size"));
    m_iterations = make_labeled_input<QSpinBox>(tr("Nb Iterations"));

    // The limits come before loadCfg(), so that a value from the file is held to them as it is
    // set: 1.5 becomes 1.
    init_probas(m_repeatActionProba.input);
    init_probas(m_mutationRate.input);
    init_probas(m_crossoverRate.input);

    // applySetting() uses the input of any row, so every row must exist by now.
    loadCfg();

    // This list sets the order on screen, which differs from the order the rows are made in. A new
    // row has to be added here as well to be seen.
    for (QWidget *row :
         { m_rom.container, m_displayScreen.container, m_enableSound.container, m_repeatActionProba.container,
           m_colorPalette.container, m_freshPop.container, m_testsPerAgent.container, m_testsMaxBySlave.container,
           m_mutationRate.container, m_crossoverRate.container, m_tournamentSize.container, m_populationSize.container,
           m_iterations.container })
        m_pageLayout->addWidget(row);
    setLayout(m_pageLayout);
}

MasterTab::~MasterTab() = default;

void MasterTab::loadCfg()
{
    std::ifstream file(settingsFile);
    std::error_code ignored;
    // On some systems a directory opens as a stream without an error, hence the second test. The
    // error_code overload reports a failure there without throwing.
    if (!file.is_open() || std::filesystem::is_directory(settingsFile, ignored)) {
        std::cout << "Unable to find config.config file" << std::endl;
        return;
    }
    std::string line;
    while (std::getline(file, line)) {
        // Settings are applied in file order, so when a numeric key is repeated, its last readable
        // value stands.
        if (const auto setting = read_setting_line(line))
            applySetting(*setting);
    }
}

void MasterTab::applySetting(const SettingLine &setting)
{
    const auto checkIfTrue = [&setting](QCheckBox *box) {
        // Only the exact word "true" ticks the box; any other value leaves it as it is, so a later
        // "false" does not untick it.
        if (setting.value == "true")
            box->setChecked(true);
    };
    // A number goes to its spin box, which holds it to the row's limits; a value that is no number is reported.
    const auto setNumber = [&setting](auto *box, auto read_number) {
        if (const auto number = read_number(setting.value))
            box->setValue(*number);
        else
            report_invalid_value(setting);
    };

    const std::string &key = setting.key;
    // The list holds bare file names, so "../ale/roms/pong.bin" is looked up as "pong.bin". Both
    // sides go through text_from_bytes(), which lets names that are not UTF-8 match too. A key
    // that none of the branches knows is passed over silently.
    if (key == "romPath")
        select_choice(m_rom.input, text_from_bytes(file_name_of(setting.value)));
    else if (key == "displayScreen")
        checkIfTrue(m_displayScreen.input);
    else if (key == "enableSound")
        checkIfTrue(m_enableSound.input);
    else if (key == "repeatActionProb")
        setNumber(m_repeatActionProba.input, read_real);
    else if (key == "colourPalette")
        select_choice(m_colorPalette.input, text_from_bytes(setting.value));
    else if (key == "freshPop")
        checkIfTrue(m_freshPop.input);
    else if (key == "nEvalP")
        setNumber(m_testsPerAgent.input, read_integer);
    else if (key == "nEvalS")
        setNumber(m_testsMaxBySlave.input, read_integer);
    else if (key == "mutRate")
        setNumber(m_mutationRate.input, read_real);
    else if (key == "crossRate")
        setNumber(m_crossoverRate.input, read_real);
    else if (key == "tournSize")
        setNumber(m_tournamentSize.input, read_integer);
    else if (key == "popSize")
        setNumber(m_populationSize.input, read_integer);
    else if (key == "nbIter")
        setNumber(m_iterations.input, read_integer);
}
