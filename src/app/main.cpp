#include <QApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QTextStream>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>

#include "app/mainwindow.h"
#include "config/station_command_line.h"
#include "line_db/line_db_command.h"
#include "records/station_report.h"

namespace {

QtMessageHandler toolkit_handler = nullptr;
QByteArray program_name = "tarvel_calib";

// While the application object is made: a platform that cannot start (no display to connect to) is the
// toolkit's fatal message, which would abort; the station ends with its own exit code instead.
void startup_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
        toolkit_handler(type, context, text);
        return;
    }
    std::fprintf(stderr, "%s: no display to show the station on: %s\n", program_name.constData(),
                 qUtf8Printable(text));
    std::fflush(stderr);
    std::_Exit(1);
}

// Offscreen and minimal platforms show nothing a person could answer.
MainWindow::fault_boxes who_answers() {
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform.startsWith(QLatin1String("minimal"))
               ? MainWindow::fault_boxes::nobody
               : MainWindow::fault_boxes::answered;
}

// The toolkit's own options, which the application object takes out of the arguments.
bool toolkit_option(const QString& arg) {
    static const QStringList names{
        QStringLiteral("platform"),
        QStringLiteral("platformpluginpath"),
        QStringLiteral("platformtheme"),
        QStringLiteral("plugin"),
        QStringLiteral("qwindowgeometry"),
        QStringLiteral("qwindowicon"),
        QStringLiteral("qwindowtitle"),
        QStringLiteral("reverse"),
        QStringLiteral("session"),
        QStringLiteral("style"),
        QStringLiteral("stylesheet"),
        QStringLiteral("widgetcount"),
        QStringLiteral("display"),
        QStringLiteral("geometry"),
        QStringLiteral("title"),
        QStringLiteral("name"),
        QStringLiteral("visual"),
        QStringLiteral("ncols"),
        QStringLiteral("cmap"),
        QStringLiteral("nograb"),
        QStringLiteral("dograb"),
        QStringLiteral("sync"),
        QStringLiteral("qmljsdebugger"),
    };
    QString name = arg.mid(arg.startsWith(QLatin1String("--")) ? 2 : 1);
    name.truncate(name.indexOf(QLatin1Char('=')) < 0 ? name.size() : name.indexOf(QLatin1Char('=')));
    return names.contains(name);
}

// An unknown option stops the start: a mistyped option would otherwise start a station that does not do
// what was asked. Before the application object exists the toolkit's options are left to it.
bool refused(const station_command_line& command_line, const QString& program, bool leave_toolkit_options) {
    QStringList unknown_options;
    for (const QString& unknown : command_line.unknown_options) {
        if (!leave_toolkit_options || !toolkit_option(unknown)) {
            unknown_options << unknown;
        }
    }
    if (unknown_options.isEmpty()) {
        return false;
    }
    for (const QString& unknown : unknown_options) {
        std::fprintf(stderr, "%s: unknown option: %s\n", qUtf8Printable(program), qUtf8Printable(unknown));
    }
    std::fprintf(stderr, "%s\nTry '%s --help'.\n", qUtf8Printable(station_command_line::usage_line(program)),
                 qUtf8Printable(program));
    std::fflush(stderr);
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    // --help and --version need no display: read before the application object exists.
    QStringList raw;
    for (int i = 0; i < argc; ++i) {
        raw << QString::fromLocal8Bit(argv[i]);
    }
    const station_command_line early = station_command_line::parse(raw);
    const QString program = argc > 0 ? QFileInfo(raw.first()).fileName() : QStringLiteral("tarvel_calib");
    program_name = program.toUtf8();
    if (early.show_help) {
        std::fputs(qUtf8Printable(station_command_line::help_text(program)), stdout);
        return 0;
    }
    if (early.show_version) {
        std::printf("%s %s\n", qUtf8Printable(program), TARVEL_VERSION);
        return 0;
    }
    // Refused before a display is needed, so that a script learns of its mistake even without one.
    const bool without_display = early.report || early.line_db_command();
    if (refused(early, program, !without_display)) {
        return 2;
    }
    // The line database's commands and the report need no display either.
    if (early.line_db_command()) {
        QCoreApplication app(argc, argv);
        QTextStream out(stdout);
        QTextStream err(stderr);
        out.setCodec("UTF-8");
        err.setCodec("UTF-8");
        return line_db_command::run(early, out, err);
    }
    if (early.report) {
        QCoreApplication app(argc, argv);
        QTextStream out(stdout);
        QTextStream err(stderr);
        out.setCodec("UTF-8");
        err.setCodec("UTF-8");
        return station_report::run(early, out, err);
    }

    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    toolkit_handler = qInstallMessageHandler(startup_message);
    QApplication app(argc, argv);
    qInstallMessageHandler(toolkit_handler);
    // The toolkit's own texts (dialog buttons, input prompts) in Russian, like the station's; without the
    // translations installed they stay English.
    auto* toolkit_texts = new QTranslator(&app);
    if (toolkit_texts->load(QStringLiteral("qtbase_ru"),
                            QLibraryInfo::location(QLibraryInfo::TranslationsPath))) {
        QApplication::installTranslator(toolkit_texts);
    }
    // Without the toolkit's own arguments (-platform, -style, ...), which it has taken out.
    const station_command_line command_line = station_command_line::parse(QCoreApplication::arguments());
    if (refused(command_line, program, false)) {
        return 2;
    }
    int code = 0;
    {
        MainWindow window(command_line, who_answers());
        window.setWindowState(Qt::WindowMaximized);
        window.show();
        code = app.exec();
    }
    return code;
}
