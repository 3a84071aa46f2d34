// An order server's log window in miniature: a Qt host of the library.
//
//   log_window DIR [--log FILE] [--picture PNG]
//
// DIR is a database directory, made when it does not exist. The window shows
// every line of the host's Logger: the lines its terminal threads log, and the
// library's own ("Tavlek: Databasen åpnet og klar til bruk."). "Lagre bunt"
// stores a batch on a thread of its own, as the server does for a terminal's
// upload. Every line also goes to FILE. With --picture the window stores one
// batch, saves a picture of itself in PNG once the lines are in, and closes.
//
// Closing the window stops the terminal threads and joins them while they may
// be logging: the text box closes with its window, so a thread that waits for
// it gets an error instead of a deadlock, and the file still has its line
// (the file writer comes first).
#include <QApplication>
#include <QCloseEvent>
#include <QCommandLineParser>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tavlek/database_directory.h"
#include "tavlek/dblink.h"
#include "tavlek/logging.h"
#include "tavlek/qt_text_box.h"
#include "tavlek/records.h"

namespace {

using namespace std::chrono_literals;
using Logging::Logger;
using TavlekDBLink::Tavlek;

std::u16string Utf16(const QString& text) {
    return text.toStdU16String();
}

// Writes a line of the host's own. While the window closes the box refuses
// it; the file, which comes first, has it then.
void Log(Logger& logger, const QString& message, std::int32_t level) {
    try {
        logger.Write(Utf16(message), level);
    } catch (const Logging::TextBoxClosedError&) {
    } catch (const tavlek::Error& error) {
        std::fprintf(stderr, "log_window: %s\n", error.what());
    }
}

// A batch as a terminal uploads it: two orders, the first with a customer,
// each with a goods line and an hours line.
TavlekDBLink::PelkoOrdreMap MakeBatch(int number) {
    using namespace TavlekDBLink;
    PelkoOrdreMap batch;
    for (int n = 0; n < 2; ++n) {
        auto ordre = std::make_shared<PelkoOrdre>();
        ordre->OrdreNr = 1000 * number + n;
        ordre->MedarbNr = 7;
        ordre->KundeOrdreRef = u"bunt " + Utf16(QString::number(number));
        if (n == 0) {
            ordre->Kunde = std::make_shared<PelkoKunde>();
            ordre->Kunde->KundeNr = 42;
            ordre->Kunde->Navn = u"Ål Bygg AS";
            ordre->Kunde->PostSted = u"Oslo";
        }
        auto goods = std::make_shared<PelkoItem>(PelkoItem::PT_VARE);
        goods->VareNr = u"A-100";
        goods->Beskrivelse = u"Skrue";
        goods->Antall = 2.5;
        goods->Pris = 200.0;
        auto hours = std::make_shared<PelkoItem>(PelkoItem::PT_TIME);
        hours->Beskrivelse = u"Montør, ordinær tid";
        hours->Antall = 7.5;
        PelkoItemList& lines = batch.Items(ordre);  // the order's entry, made when missing
        lines.push_back(goods);
        lines.push_back(hours);
    }
    return batch;
}

// Joins every thread not joined yet; a thread joined before is passed over.
void JoinAll(std::vector<std::thread>& threads) {
    for (std::thread& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

// Threads that stand for the terminals: each logs what it receives, now and then.
class Terminals {
  public:
    Terminals(Logger& logger, int count) {
        for (int terminal = 1; terminal <= count; ++terminal) {
            m_Threads.emplace_back([this, &logger, terminal] {
                std::minstd_rand random(terminal);
                while (!m_Stop) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
                    Log(logger,
                        QString("Terminal %1: %2 ordrelinjer mottatt")
                            .arg(terminal)
                            .arg(1 + random() % 20),
                        Logger::LogLevelNotice);
                }
            });
        }
    }
    ~Terminals() { Stop(); }

    void Stop() {
        m_Stop = true;
        JoinAll(m_Threads);
    }

  private:
    std::atomic<bool> m_Stop = false;
    std::vector<std::thread> m_Threads;
};

// Stores batches, each on a thread of its own, one at a time in the facade.
class Saver {
  public:
    explicit Saver(Logger& logger) : m_Logger(logger) {}
    ~Saver() { Join(); }

    void Store(int number) {
        ++m_Running;
        m_Threads.emplace_back([this, number] {
            try {
                const std::lock_guard lock(Tavlek::Mutex);
                TavlekDBLink::PelkoImport import;
                import.IdKode = 1;
                import.Type = 5;
                import.Merknad = u"log_window";
                Tavlek::SaveToDb(MakeBatch(number), import);
                ++m_Stored;
            } catch (const std::exception& error) {
                // The library has logged why; the host notes which batch.
                Log(m_Logger,
                    QString("log_window: bunt %1 ble ikke lagret: %2")
                        .arg(number)
                        .arg(error.what()),
                    Logger::LogLevelError);
            }
            --m_Running;
        });
    }
    void Join() { JoinAll(m_Threads); }
    bool Idle() const { return m_Running == 0; }
    int Stored() const { return m_Stored; }

  private:
    Logger& m_Logger;
    std::atomic<int> m_Running = 0;
    std::atomic<int> m_Stored = 0;
    std::vector<std::thread> m_Threads;
};

class LogWindow : public QWidget {
  public:
    explicit LogWindow(const QString& database)
        : edit(new QPlainTextEdit(this)), store(new QPushButton("Lagre bunt", this)) {
        edit->setReadOnly(true);
        edit->setMaximumBlockCount(10000);
        edit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        auto* buttons = new QHBoxLayout;
        buttons->addWidget(new QLabel("Database: " + database, this), 1);
        buttons->addWidget(store);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(edit);
        layout->addLayout(buttons);
        setWindowTitle("Tavlek – logg");
        resize(900, 420);
    }

    QPlainTextEdit* const edit;
    QPushButton* const store;
    std::function<void()> onClose;

  protected:
    void closeEvent(QCloseEvent* event) override {
        if (onClose) {
            onClose();
        }
        event->accept();
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The arguments are read before the application connects to a display,
    // so that --help and usage errors need none.
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Shows the log of a Tavlek host in a window: terminal threads that log, and the "
        "library's own lines. 'Lagre bunt' stores a batch in the database directory DIR.");
    const QCommandLineOption helpOption({"h", "help"}, "show this help");
    parser.addOption(helpOption);
    parser.addPositionalArgument("DIR", "the database directory, made when it does not exist");
    const QCommandLineOption logOption("log", "also append every line to FILE", "FILE",
                                       "log_window.log");
    const QCommandLineOption pictureOption(
        "picture", "store one batch, save a picture of the window in PNG and close", "PNG");
    parser.addOption(logOption);
    parser.addOption(pictureOption);
    QStringList arguments;
    for (int n = 0; n < argc; ++n) {
        arguments.append(QString::fromLocal8Bit(argv[n]));
    }
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "log_window: %s (see --help)\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(helpOption)) {
        // Without an application the parser cannot know the program's name.
        std::fputs(qPrintable(parser.helpText().replace("<executable_name>", "log_window")),
                   stdout);
        return 0;
    }
    if (parser.positionalArguments().size() != 1) {
        std::fprintf(stderr, "log_window: give one database directory (see --help)\n");
        return 2;
    }
    const QString database = parser.positionalArguments().front();
    const std::filesystem::path directory = database.toStdU16String();

    Logger logger;
    try {
        if (!std::filesystem::exists(directory)) {
            tavlek::CreateDatabaseDirectory(directory);
        }
        logger.AddLogWriter(
            std::make_shared<Logging::FileWriter>(parser.value(logOption).toStdU16String()),
            Logger::LogLevelDebug);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "log_window: %s\n", error.what());
        return 1;
    }

    QApplication app(argc, argv);
    LogWindow window(database);
    window.show();
    Logging::QtTextBox box(*window.edit);
    logger.AddLogWriter(std::make_shared<Logging::TextBoxWriter>(box), Logger::LogLevelDebug);
    Tavlek::SetLogger(&logger);

    std::int32_t status = 0;
    {
        const std::lock_guard lock(Tavlek::Mutex);
        status = Tavlek::OpenDB(Utf16(database));  // logs whether the database is open
    }
    window.store->setEnabled(status == 0);

    Terminals terminals(logger, 3);
    Saver saver(logger);
    int batches = 0;
    QObject::connect(window.store, &QPushButton::clicked, [&] { saver.Store(++batches); });
    window.onClose = [&] {
        terminals.Stop();
        saver.Join();
    };

    bool pictureSaved = false;
    QTimer picture;
    if (parser.isSet(pictureOption) && status == 0) {
        window.store->click();
        const auto shown = std::chrono::steady_clock::now();
        QObject::connect(&picture, &QTimer::timeout, [&, shown] {
            if (saver.Idle() && std::chrono::steady_clock::now() - shown > 1500ms) {
                picture.stop();
                const QPixmap shot = window.screen()->grabWindow(window.winId());
                pictureSaved = shot.save(parser.value(pictureOption));
                window.close();
            }
        });
        picture.start(50);
    } else if (parser.isSet(pictureOption)) {
        QTimer::singleShot(0, &window, &QWidget::close);
    }

    const int result = QApplication::exec();
    terminals.Stop();
    saver.Join();
    {
        const std::lock_guard lock(Tavlek::Mutex);
        Tavlek::CloseDB();
    }
    Tavlek::SetLogger(nullptr);
    logger.Dispose();
    if (parser.isSet(pictureOption)) {
        return status == 0 && saver.Stored() == 1 && pictureSaved ? 0 : 1;
    }
    return result;
}
