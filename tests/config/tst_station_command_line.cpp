/*
 * Holds station_command_line::parse() to tables of argument lists and to by_hand(), a second,
 * plainer reading of the level and skip rules. The first table checks both against fixed answers,
 * which backs the use of by_hand() as the reference in the last test, where every short list is
 * tried. Help, version and unknown options are checked against their own table only, as by_hand()
 * leaves those fields alone. The help text is checked for its usage line and for the options it
 * must name.
 */
#include <QTest>

#include "config/station_command_line.h"

namespace {

// The level rule by hand: the first "--log_level N" (N whatever follows) or "--log_level=N" that is not
// itself the value of an earlier one; the bare argument anywhere, also as that value.
station_command_line by_hand(const QStringList& args) {
    // Starts from the struct's own defaults, so a list without the option gives whatever level the
    // struct begins with; the tables expect 6.
    station_command_line out;
    bool level_set = false;
    // Starts at 1 because the first entry is the program's name. An empty list skips the loop and
    // keeps the defaults.
    for (int i = 1; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        QString value;
        bool has_value = false;
        if (arg == QStringLiteral("--log_level")) {
            // As the last argument the option has no value: has_value stays false and the level is
            // left as it was.
            if (i + 1 < args.size()) {
                // Moving i on uses up the value, so it is not read again as an option. In
                // "--log_level --log_level 5" the second word is the value and 5 is a stray
                // argument.
                value = args.at(++i);
                has_value = true;
            }
        } else if (arg.startsWith(QStringLiteral("--log_level="))) {
            // 12 is the length of "--log_level=". Only that prefix is cut, so "--log_level=2=3"
            // leaves "2=3", which is no number and gives 0.
            value = arg.mid(12);
            has_value = true;
        }
        // Looks at the value as well as the argument, and does so even when the level is already
        // set: a later "--log_level otc_skip_rele" still turns the skip on.
        if (arg == QStringLiteral("otc_skip_rele") ||
            (has_value && value == QStringLiteral("otc_skip_rele"))) {
            out.skip_relay = true;
        }
        // The first value settles the level even when it is no number: "--log_level x --log_level
        // 5" gives 0, not 5.
        if (has_value && !level_set) {
            // toInt() gives 0 for text that is not wholly a number, "3x" included. There is no
            // clamping, so -1 and 9 come through as they are.
            out.log_level = value.toInt(nullptr, 10);
            level_set = true;
        }
    }
    return out;
}

}  // namespace

// QTest calls the private slots one by one. A slot ending in _data fills the table for the slot
// without that ending, which then runs once per row.
class tst_station_command_line : public QObject {
    Q_OBJECT

private slots:
    void parse_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("level");
        QTest::addColumn<bool>("skip_relay");

        QTest::newRow("nothing") << QStringList{"prog"} << 6 << false;
        QTest::newRow("empty list") << QStringList{} << 6 << false;
        QTest::newRow("three") << QStringList{"prog", "--log_level", "3"} << 3 << false;
        QTest::newRow("zero") << QStringList{"prog", "--log_level", "0"} << 0 << false;
        QTest::newRow("six") << QStringList{"prog", "--log_level", "6"} << 6 << false;
        QTest::newRow("not a number") << QStringList{"prog", "--log_level", "x"} << 0 << false;
        QTest::newRow("number and text") << QStringList{"prog", "--log_level", "3x"} << 0 << false;
        QTest::newRow("empty value") << QStringList{"prog", "--log_level", ""} << 0 << false;
        QTest::newRow("negative") << QStringList{"prog", "--log_level", "-1"} << -1 << false;
        QTest::newRow("above six, kept") << QStringList{"prog", "--log_level", "9"} << 9 << false;
        QTest::newRow("last") << QStringList{"prog", "--log_level"} << 6 << false;
        QTest::newRow("last, after the skip")
            << QStringList{"prog", "otc_skip_rele", "--log_level"} << 6 << true;
        QTest::newRow("first occurrence")
            << QStringList{"prog", "--log_level", "3", "--log_level", "5"} << 3 << false;
        QTest::newRow("first occurrence, a second one last")
            << QStringList{"prog", "--log_level", "3", "--log_level"} << 3 << false;
        QTest::newRow("the option as its own value")
            << QStringList{"prog", "--log_level", "--log_level", "5"} << 0 << false;
        QTest::newRow("=4 is the option too") << QStringList{"prog", "--log_level=4"} << 4 << false;
        QTest::newRow("=4 before the option, first counts")
            << QStringList{"prog", "--log_level=4", "--log_level", "3"} << 4 << false;
        // The word after the option is its value whatever it looks like, so this row converts the
        // whole text "--log_level=4" and gets 0 instead of 4.
        QTest::newRow("=4 as the value") << QStringList{"prog", "--log_level", "--log_level=4"} << 0 << false;
        QTest::newRow("empty =") << QStringList{"prog", "--log_level="} << 0 << false;
        QTest::newRow("= keeps the rest") << QStringList{"prog", "--log_level=2=3"} << 0 << false;
        // Nor does "--" end the options.
        QTest::newRow("-- ends nothing")
            << QStringList{"prog", "--", "--log_level", "2", "otc_skip_rele"} << 2 << true;
        QTest::newRow("-- as the value") << QStringList{"prog", "--log_level", "--"} << 0 << false;
        QTest::newRow("unknown arguments ignored")
            << QStringList{"prog", "--bogus", "-x", "stray", "--log_level", "2", "--other=1"} << 2 << false;
        QTest::newRow("one dash is not the option") << QStringList{"prog", "-log_level", "2"} << 6 << false;
        QTest::newRow("skip before") << QStringList{"prog", "otc_skip_rele", "--log_level", "3"} << 3 << true;
        QTest::newRow("skip after") << QStringList{"prog", "--log_level", "3", "otc_skip_rele"} << 3 << true;
        QTest::newRow("skip alone") << QStringList{"prog", "otc_skip_rele"} << 6 << true;
        QTest::newRow("skip as the value")
            << QStringList{"prog", "--log_level", "otc_skip_rele"} << 0 << true;
        // The bare word has to match exactly: dashes in front, upper case or an added character
        // each make it another argument.
        QTest::newRow("skip only as written")
            << QStringList{"prog", "--otc_skip_rele", "OTC_SKIP_RELE", "otc_skip_rele2"} << 6 << false;
    }
    void parse() {
        QFETCH(QStringList, args);
        QFETCH(int, level);
        QFETCH(bool, skip_relay);
        const station_command_line got = station_command_line::parse(args);
        QCOMPARE(got.log_level, level);
        QCOMPARE(got.skip_relay, skip_relay);
        // The rule by hand has to meet the same fixed answers; otherwise the exhaustive test could
        // pass with both readings wrong in the same way.
        QCOMPARE(by_hand(args).log_level, level);
        QCOMPARE(by_hand(args).skip_relay, skip_relay);
    }

    // --help and --version stop the start, unless they stand where "--log_level" takes its value; what
    // looks like an option and is none is named as written, the level rule untouched.
    void help_version_and_unknown_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("help");
        QTest::addColumn<bool>("version");
        QTest::addColumn<QStringList>("unknown");
        QTest::addColumn<int>("level");
        QTest::newRow("nothing") << QStringList{"prog"} << false << false << QStringList() << 6;
        QTest::newRow("--help") << QStringList{"prog", "--help"} << true << false << QStringList() << 6;
        QTest::newRow("-h") << QStringList{"prog", "-h"} << true << false << QStringList() << 6;
        QTest::newRow("--version") << QStringList{"prog", "--version"} << false << true << QStringList() << 6;
        QTest::newRow("-v") << QStringList{"prog", "-v"} << false << true << QStringList() << 6;
        QTest::newRow("help among others")
            << QStringList{"prog", "--log_level", "2", "otc_skip_rele", "--help"} << true << false
            << QStringList() << 2;
        QTest::newRow("help as the level's value")
            << QStringList{"prog", "--log_level", "--help"} << false << false << QStringList() << 0;
        // "--version" is used up as the level's value and gives 0, while "-h" after it stands free
        // and still asks for help.
        QTest::newRow("version as the level's value")
            << QStringList{"prog", "--log_level", "--version", "-h"} << true << false << QStringList() << 0;
        QTest::newRow("one-letter names take one dash") << QStringList{"prog", "--h", "--v", "-help"} << false
                                                        << false << QStringList{"--h", "--v", "-help"} << 6;
        // "stray", "2" and a lone "-" are not reported, since they do not count as options.
        // "--help=1" is reported and does not ask for help, and "-log_level" takes no value, so
        // the level comes from "--log_level=3".
        QTest::newRow("unknown forms, as written")
            << QStringList{"prog", "--bogus", "-x", "--log_level=3", "--", "-log_level",
                           "2",    "stray",   "-",  "--help=1"}
            << false << false << QStringList{"--bogus", "-x", "--", "-log_level", "--help=1"} << 3;
        // The second "--log_level" no longer changes the level but still uses up its value, so
        // "--bogus" is not reported as unknown.
        QTest::newRow("the level's value is no option")
            << QStringList{"prog", "--log_level", "-3", "--log_level", "--bogus"} << false << false
            << QStringList() << -3;
        QTest::newRow("the program's name is no option")
            << QStringList{"--bogus", "--log_level", "4"} << false << false << QStringList() << 4;
    }
    void help_version_and_unknown() {
        QFETCH(QStringList, args);
        QFETCH(bool, help);
        QFETCH(bool, version);
        QFETCH(QStringList, unknown);
        QFETCH(int, level);
        const station_command_line got = station_command_line::parse(args);
        QCOMPARE(got.show_help, help);
        QCOMPARE(got.show_version, version);
        // Compares the whole list, so the order on the command line and the exact spelling both
        // count.
        QCOMPARE(got.unknown_options, unknown);
        QCOMPARE(got.log_level, level);
        QCOMPARE(got.log_level, by_hand(args).log_level);
    }

    void help_text_names_every_option() {
        const QString text = station_command_line::help_text(QStringLiteral("tarvel_calib"));
        // The name handed in has to appear in the usage line, which must be the very start of the
        // text.
        QVERIFY(text.startsWith(QStringLiteral("Usage: tarvel_calib [--log_level N] [otc_skip_rele]\n")));
        for (const char* part :
             {"--log_level N", "--log_level=N", "otc_skip_rele", "-h, --help", "-v, --version", "--report",
              "--since YYYY-MM-DD", "--until YYYY-MM-DD", "--modem N", "--csv", "Exit status: 2"}) {
            QVERIFY2(text.contains(QLatin1String(part)), part);
        }
    }

    // Every list of up to five arguments from the forms above gives what the rule by hand gives.
    void same_as_by_hand_for_every_short_list() {
        // Eight forms: the option alone and with "=", a number, a word that is no number, the bare
        // skip word, "--" and two unknown options. Together they let each special form land in the
        // value's place.
        const QStringList forms{"--log_level",   "4",  "x",      "--", "--log_level=2",
                                "otc_skip_rele", "-x", "--bogus"};
        QList<QStringList> lists{{"prog"}};
        int checked = 0;
        // Each round checks the lists of one length, then makes the next length by adding every
        // form to every list. The first round holds only the program's name.
        for (int length = 0; length <= 5; ++length) {
            QList<QStringList> longer;
            for (const QStringList& args : lists) {
                const station_command_line got = station_command_line::parse(args);
                const station_command_line want = by_hand(args);
                // A mismatch ends the test at once and prints the arguments that caused it.
                QVERIFY2(got.log_level == want.log_level && got.skip_relay == want.skip_relay,
                         qPrintable(args.join(QLatin1Char(' '))));
                ++checked;
                for (const QString& form : forms) {
                    longer << (QStringList(args) << form);
                }
            }
            lists = longer;
        }
        // One list with no arguments, then eight times as many for each further argument: 37449 in
        // all. The count shows that the loops really went through every list and did not pass by
        // checking nothing.
        QCOMPARE(checked, 1 + 8 + 64 + 512 + 4096 + 32768);
    }
};

QTEST_GUILESS_MAIN(tst_station_command_line)

#include "tst_station_command_line.moc"
