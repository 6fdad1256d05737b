/*
 * Runs FTP operations (connect, list, walk, download, upload, raw command) on one ZAVFtpClient and
 * answers each through callbacks. An operation is a ZAVJob made of steps; a step queues commands
 * on the client and files the handlers of each under the id the client returned. The client's
 * signals carry no caller, so they are matched to the running command through m_runningId, which
 * is set when a command starts and cleared when it finishes. A command's end answers its step, the
 * steps fill the outcome, and the job's end hands that outcome to the caller. A stall guard shared
 * by a step's commands ends the running one when it shows no life for the stall timeout. Callbacks
 * often start the next command, so handlers are copied or moved out of the map before they are
 * called.
 */
#include "ZAVFtpFileGetter.h"
#include "ZAVFtpClient.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVPartialFile.h"
#include "ZAVSafePath.h"

#include <QIODevice>

#include <algorithm>

namespace {

// The end of a connect or an upload reaches its caller from the event loop, off the client's
// signal, so the caller may start the next command at once. A turn of the loop is enough: a
// fixed delay would only add to every upload.
constexpr int kResultPostMs = 0;

// Builds the failure object callers read. The sub codes used here are 0 for a connection whose
// guard expired, 2 for a local file that cannot be made or put under its name, 3 for a failed
// connection, 4 for a failed login, 6 for a listing, 7 for a folder change, 8 for a download and 9
// for an upload.
QJsonObject FtpError(int subCode)
{
    return QJsonObject{{QStringLiteral("ERROR_TYPE_CODE"), 5}, {QStringLiteral("ERROR_SUB_CODE"), subCode}};
}

// A listed name is a name inside its folder; one that is not ("..", a path, NUL) would lead the
// callers that turn remote paths into local ones out of their folder, so it is dropped.
bool IsPlainListedName(const tagFTP_LIST_ENTRY &info)
{
    // One trailing slash is tolerated, as a server may mark folders that way: "logs/" is checked
    // as "logs", while "a/b" still holds a separator after the chop.
    QString name = info.name;
    if (name.endsWith(QLatin1Char('/')))
        name.chop(1);
    if (IsSafePathComponent(name))
        return true;
    ZAV_LOG(Warning) << "listing entry refused (not a plain name): " << name.toStdString();
    return false;
}

// Turns a listing line into the entry type the callers keep. The name loses one trailing slash, so
// ListPath yields "logs" for a folder, whereas ListFolderStep puts the slash back for its path
// joins.
tagFTP_FILE_INFO EntryFromListing(const tagFTP_LIST_ENTRY &info)
{
    tagFTP_FILE_INFO entry;
    entry.name = info.name;
    if (entry.name.endsWith(QLatin1Char('/')))
        entry.name.chop(1);
    if (info.is_symlink)
        entry.link_name = info.link_target;
    // Only a plain file carries its listed size; other kinds get 0, so sums over entries count
    // file bytes alone.
    entry.size = info.is_file ? info.size : 0;
    // The time is kept unsigned, so a date before 1970 is raised to 0: -86400 would otherwise wrap
    // to a huge value and sort as the newest entry.
    entry.modify_time = uint32_t(std::max<qint64>(0, info.modified.toSecsSinceEpoch()));
    entry.type = info.is_dir ? tagFTP_FILE_INFO::Folder : tagFTP_FILE_INFO::File;
    // Tested last so that it overrides the folder flag: a link marked as a directory becomes
    // SymLink and is not descended into.
    if (info.is_symlink)
        entry.type = tagFTP_FILE_INFO::SymLink;
    return entry;
}

using ListedKey = QPair<QString, int>;

// The failure object of an outcome: a step's own, or the one its code names.
QJsonObject ErrorOf(const ZAVSteps::Outcome &outcome)
{
    // For example, a step that failed with code 8 and no detail gives the same object as
    // FtpError(8).
    return outcome.detail.isEmpty() ? FtpError(outcome.code) : outcome.detail;
}

} // namespace

// The folders of a walk that are still to be listed, shared by its steps.
struct ZAVFtpFileGetter::FolderWalk
{
    // First in, first out. Each pair holds the parent's path and the folder's entry, whose name
    // ends in a slash, so the two joined give the next path to list: "/a/" and "b/" give "/a/b/".
    std::deque<std::pair<QString, tagFTP_FILE_INFO>> pending;
    EntryCb onEntry;
    Guard guard;
};

// The attempts of one connection: each connection counts its own.
struct ZAVFtpFileGetter::ConnectRun
{
    int retries = 0;
    // Tells the second step whether the first one already logged in; if it did, the login step
    // answers at once without sending anything.
    bool connected = false;
    ZAVLifeWatch watch; // the connection's job
};

// Prepares the address with an empty user and password on port 21 and routes the client's signals
// to the handlers of the running command. Nothing is connected until ConnectFtp.
ZAVFtpFileGetter::ZAVFtpFileGetter(QObject *parent)
    : QObject(parent),
      m_client(new ZAVFtpClient(this))
{
    m_url.setScheme(QStringLiteral("ftp"));
    m_url.setHost(QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("ftp_default_host"))));
    m_url.setUserName(QString());
    m_url.setPassword(QString());
    m_url.setPort(21);
    connect(m_client, &ZAVFtpClient::commandFinished, this, &ZAVFtpFileGetter::OnFtpCommandFinished);
    connect(m_client, &ZAVFtpClient::listInfo, this, &ZAVFtpFileGetter::OnListInfo);
    connect(m_client, &ZAVFtpClient::rawCommandReply, this, &ZAVFtpFileGetter::OnRawCommandReply);
    connect(m_client, &ZAVFtpClient::dataTransferProgress, this, &ZAVFtpFileGetter::OnDataTransferProgress);
    connect(m_client, &ZAVFtpClient::readyRead, this, [this] {
        Command *command = Running();
        if (!command)
            return;
        // Arriving data is a sign of life, so a long download outlasts the stall timeout as long
        // as bytes keep coming.
        if (command->guard)
            command->guard->Feed();
        if (command->onData) {
            // Called through a copy, since the callback may lead to the command's removal from the
            // map, which would destroy the function while it runs.
            const auto onData = command->onData;
            onData();
        }
    });
    connect(m_client, &ZAVFtpClient::commandStarted, this, [this](int id) {
        m_runningId = id;
        // Starts below zero so that the first report of a command, even one of 0 bytes, counts as
        // progress in OnDataTransferProgress.
        m_progressMark = -1;
        Command *command = Running();
        if (command && command->guard)
            command->guard->Feed();
    });
}

// The order matters: revoking m_life first silences posted answers and walks that watch it, and
// the client is deleted by hand because QObject would delete its children only after the members
// here are gone.
ZAVFtpFileGetter::~ZAVFtpFileGetter()
{
    m_life.Revoke();
    // The worker stops before the file it may be writing goes away.
    delete m_client;
    m_client = nullptr;
    // Operations still running end unheard, as their callers' owner goes too.
    std::map<uint64_t, std::unique_ptr<ZAVJob>> jobs;
    // Swapped out before clearing: a job that ends while it is destroyed looks itself up in m_jobs
    // and must find an empty map, not the one being torn down.
    jobs.swap(m_jobs);
    jobs.clear();
    m_commands.clear();
}

void ZAVFtpFileGetter::SetHost(const QString &host)
{
    m_url.setHost(host, QUrl::DecodedMode);
}

// The next connection attempt uses the new port. QUrl treats -1 as no port, in which case Attempt
// falls back to 21.
void ZAVFtpFileGetter::SetPort(int port)
{
    m_url.setPort(port);
}

// Decoded mode takes a percent sign literally: a password "a%41" stays as typed instead of turning
// into "aA".
void ZAVFtpFileGetter::SetUserAndPassword(const QString &user, const QString &password)
{
    m_url.setUserName(user, QUrl::DecodedMode);
    m_url.setPassword(password, QUrl::DecodedMode);
}

// Read when PutFile is called, so a change leaves an upload already requested with its old
// timeout.
void ZAVFtpFileGetter::SetPutTimeout(int ms)
{
    m_putTimeoutMs = ms;
}

void ZAVFtpFileGetter::SetAbortPutOnTimeout(bool abort)
{
    m_abortPutOnTimeout = abort;
}

// Copied into each guarded step as the step is made; operations already begun keep the deadline
// they were given.
void ZAVFtpFileGetter::SetStallTimeout(int ms)
{
    m_stallTimeoutMs = ms;
}

// Starts a job over the given steps and keeps it in m_jobs until it ends. The outcome object is
// shared: the step runner fills it and the job's end passes it to the end callback. The returned
// watch lives as long as the job, which lets ConnectFtp discard late attempts.
ZAVLifeWatch ZAVFtpFileGetter::RunOperation(std::vector<ZAVSteps::Step> steps, EndFn end, ZAVJob::CancelFn onStop)
{
    const uint64_t key = ++m_lastJob;
    auto outcome = std::make_shared<Outcome>();
    auto job = std::make_unique<ZAVJob>(this, [this, key, outcome, end](const ZAVJob::Result &result) {
        // The ended job goes before its caller hears (who may start the next operation); ZAVJob
        // touches nothing of its own after this callback.
        std::unique_ptr<ZAVJob> ended;
        auto it = m_jobs.find(key);
        if (it != m_jobs.end()) {
            ended = std::move(it->second);
            m_jobs.erase(it);
        }
        // When the owner is going away the caller is not told, as it may be partly destroyed
        // itself.
        if (result.end == ZAVJob::End::OwnerGone || !end)
            return;
        end(*outcome);
    });
    if (onStop)
        job->SetOnStop(std::move(onStop));
    ZAVJob &running = *job;
    // Both the watch and the entry in m_jobs must exist before the steps run. A job that ended
    // inside RunJob would otherwise not find itself under its key and would be stored afterwards
    // as a finished job nobody removes. For the same reason nothing may touch the running
    // reference after RunJob.
    const ZAVLifeWatch watch = running.Watch();
    m_jobs.emplace(key, std::move(job));
    ZAVSteps::RunJob(running, std::move(steps), this, [outcome](const Outcome &o) { *outcome = o; });
    return watch;
}

// Wraps a command-sending function in a step whose deadline measures silence, not total time. The
// step's feed is put into the guard before begin runs, so the signal handlers can restart the
// deadline through the command's guard.
ZAVSteps::Step ZAVFtpFileGetter::GuardedStep(std::function<void(ZAVSteps::Next, Guard)> begin)
{
    // The step's commands carry its guard; the deadline ends only a command of the step's own
    // that runs (one still queued behind another is not stalled).
    auto guard = std::make_shared<StallGuard>();
    ZAVSteps::Step step;
    step.deadlineMs = m_stallTimeoutMs;
    step.beginFed = [guard, begin](ZAVSteps::Next next, ZAVSteps::Feed feed) {
        guard->feed = std::move(feed);
        begin(std::move(next), guard);
    };
    // Holds the guard weakly so that the timeout handler does not keep it alive; once the guard is
    // gone there is no command left to judge.
    step.onTimeout = [this, weak = std::weak_ptr<StallGuard>(guard)] {
        const Guard guard = weak.lock();
        if (!guard)
            return;
        // Compared by guard and not by command id, since one step may run many commands under the
        // same guard, as a folder walk does.
        const Command *running = Running();
        if (running && running->guard == guard)
            OnStall();
        else
            guard->Feed();
    };
    return step;
}

// Call this straight after the client returns the id. Several commands may be filed at once while
// they queue, and signals for an id that is not filed are dropped.
void ZAVFtpFileGetter::Track(int id, Command command)
{
    m_commands[id] = std::move(command);
}

// Gives null when nothing runs or when the running command was not filed. The pointer leads into
// m_commands, so it must not be used after a callback that could end the command.
ZAVFtpFileGetter::Command *ZAVFtpFileGetter::Running()
{
    auto it = m_commands.find(m_runningId);
    return it == m_commands.end() ? nullptr : &it->second;
}

// Aborts the command but does not answer the step: the answer comes from the command's own end
// handler.
void ZAVFtpFileGetter::OnStall()
{
    ZAV_LOG(Warning) << "ftp command made no progress for " << m_stallTimeoutMs << " ms, host " << m_url.host().toStdString()
                     << ": ended";
    m_client->AbortCurrent();
}

void ZAVFtpFileGetter::AbortCurrent()
{
    m_client->AbortCurrent();
}

// Connects and logs in, in two steps. The first tries the connection with the login included; the
// second runs a login only when the first was refused one. Were kMaxRetries 3, the connection
// would get four attempts, the first plus three retries, and the login three, because RetryLater
// counts its first one too.
void ZAVFtpFileGetter::ConnectFtp(ResultCb cb)
{
    ZAV_LOG(Debug) << "call ftp connect";
    auto run = std::make_shared<ConnectRun>();
    // The connection and, when the server refuses the login, the login again: both under the one
    // guard of the connection.
    std::vector<ZAVSteps::Step> steps(2);
    steps[0].deadlineMs = kConnectGuardMs;
    steps[0].begin = [this, run](ZAVSteps::Next next) { Attempt(run, next, false); };
    steps[1].deadlineMs = kConnectGuardMs;
    steps[1].continuesDeadline = true;
    steps[1].begin = [this, run](ZAVSteps::Next next) {
        if (run->connected) {
            next(ZAVSteps::Answer::Ok());
            return;
        }
        // The connection itself worked: the count starts again for the login.
        run->retries = 0;
        RetryLater(run, next, true);
    };
    // The posted answer watches m_life, so it is dropped if the getter is destroyed before the
    // event loop gets to it.
    const ZAVLifeWatch watch = m_life.Watch();
    run->watch = RunOperation(
        std::move(steps),
        [this, watch, cb](const Outcome &outcome) {
            // An expired guard is answered directly with sub code 0; the other ends are posted
            // through the timer service.
            if (outcome.end == ZAVJob::End::TimedOut) {
                if (cb)
                    cb(false, FtpError(0));
                return;
            }
            const bool ok = outcome.Succeeded();
            const QJsonObject error = ok ? QJsonObject() : ErrorOf(outcome);
            ZAVTimerService::Instance().Schedule(kResultPostMs, this, watch, [cb, ok, error] {
                if (cb)
                    cb(ok, error);
            });
        },
        [this] {
            ZAV_LOG(Warning) << "ftp connect to " << m_url.host().toStdString() << " not done within " << kConnectGuardMs
                             << " ms";
            // Nothing of the attempt is wanted any more: stop it so later commands are not held up.
            m_client->AbortCurrent();
        });
}

void ZAVFtpFileGetter::Attempt(const std::shared_ptr<ConnectRun> &run, const ZAVSteps::Next &next, bool login)
{
    const int id = m_client->Connect(m_url.host(), m_url.port(21), m_url.userName(), m_url.password(),
                                     login ? ZAVFtpClient::Login : ZAVFtpClient::ConnectToHost);
    // No stall guard is attached: the connection is limited by kConnectGuardMs as a whole, and the
    // signal handlers therefore check the guard for null before feeding it.
    Command command;
    command.onEnd = [this, run, next, login](bool error) { OnAttemptEnd(run, next, login, error); };
    Track(id, std::move(command));
}

// Counts the attempt and makes it after kRetryDelayMs. The timer watches the connection's job, so
// no attempt starts once that job has ended.
void ZAVFtpFileGetter::RetryLater(const std::shared_ptr<ConnectRun> &run, const ZAVSteps::Next &next, bool login)
{
    ++run->retries;
    ZAVTimerService::Instance().Schedule(kRetryDelayMs, this, run->watch,
                                         [this, run, next, login] { Attempt(run, next, login); });
}

void ZAVFtpFileGetter::OnAttemptEnd(const std::shared_ptr<ConnectRun> &run, const ZAVSteps::Next &next, bool login,
                                    bool error)
{
    // An attempt the guard has already given up on.
    if (!run->watch)
        return;
    // The first step can arrive here already logged in. The connected flag then turns the second
    // step into a plain pass, and m_loggedIn makes a later CloseFtp send its command even if the
    // client reports itself unconnected.
    if (!error) {
        run->retries = 0;
        run->connected = true;
        m_loggedIn = true;
        next(ZAVSteps::Answer::Ok());
        return;
    }
    // Answers Ok although nobody is logged in, since a failure would end the job. With connected
    // still false, the second step knows it has to log in. A refused login is not retried in this
    // step, whose retries are for connection trouble.
    if (!login && m_client->LoginRefused()) {
        // On to the login step.
        next(ZAVSteps::Answer::Ok());
        return;
    }
    if (run->retries < kMaxRetries) {
        RetryLater(run, next, login);
        return;
    }
    if (!login) {
        next(ZAVSteps::Answer::Fail(3, QString(), FtpError(3)));
        return;
    }
    ZAV_LOG(Error) << "login error";
    run->retries = 0;
    next(ZAVSteps::Answer::Fail(4, QString(), FtpError(4)));
}

// Calls back at once, before returning, when there is nothing to close; otherwise when the close
// command's job ends. The callback carries no result, so a close that failed or stalled sounds the
// same as a good one.
void ZAVFtpFileGetter::CloseFtp(CloseCb cb)
{
    if (m_client->CurrentState() == ZAVFtpClient::Unconnected && !m_loggedIn) {
        if (cb)
            cb();
        return;
    }
    ZAV_LOG(Debug) << "call the CloseFtp";
    // Cleared before the command is queued, so that a second call made once the client is
    // unconnected takes the short way out.
    m_loggedIn = false;
    ZAVSteps::Step close = GuardedStep([this](ZAVSteps::Next next, Guard guard) {
        Command command;
        command.guard = guard;
        command.onEnd = [next](bool) { next(ZAVSteps::Answer::Ok()); };
        Track(m_client->CloseConnection(), std::move(command));
    });
    RunOperation({close}, [cb](const Outcome &) {
        if (cb)
            cb();
    });
}

void ZAVFtpFileGetter::OnFtpCommandFinished(int id, bool error)
{
    if (error) {
        ZAV_LOG(Debug) << "[OnFtpCommandFinished] cmd = " << int(m_client->CurrentCommand()) << ", error = "
                       << m_client->ErrorText().toStdString() << "  bool error= " << int(error);
    }
    // Cleared before the end handler runs, so signals between two commands reach nobody instead of
    // the finished one.
    if (id == m_runningId)
        m_runningId = 0;
    auto it = m_commands.find(id);
    if (it == m_commands.end())
        return;
    // Moved out and erased first: the end handler may file a new command in the same map, and the
    // local keeps the handler's captures alive until it returns.
    const Command command = std::move(it->second);
    m_commands.erase(it);
    if (command.onEnd)
        command.onEnd(error);
}

void ZAVFtpFileGetter::OnListInfo(const tagFTP_LIST_ENTRY &info)
{
    Command *command = Running();
    if (command && command->onEntry) {
        const auto onEntry = command->onEntry;
        onEntry(info);
    }
}

// The numeric code is dropped and only the text is passed on. Replies that come while a command
// without onReply runs are ignored.
void ZAVFtpFileGetter::OnRawCommandReply(int /*code*/, const QString &text)
{
    Command *command = Running();
    if (command && command->onReply) {
        const auto onReply = command->onReply;
        onReply(text);
    }
}

void ZAVFtpFileGetter::OnDataTransferProgress(qint64 done, qint64 total)
{
    Command *command = Running();
    if (!command)
        return;
    // Only bytes that moved count as life.
    if (done > m_progressMark) {
        m_progressMark = done;
        if (command->guard)
            command->guard->Feed();
    }
    if (command->onProgress) {
        const auto onProgress = command->onProgress;
        onProgress(done, total);
    }
}

// Changes into the folder and lists it there. The caller's list is replaced before this returns
// and fills while entries arrive, so it is complete only when the callback comes, and after a
// failure it may hold a part. Links are kept here with their type, unlike in a folder walk.
void ZAVFtpFileGetter::ListPath(const QString &path, FileList &list, ResultCb cb)
{
    list = std::make_shared<std::deque<tagFTP_FILE_INFO>>();
    // The handlers hold the new list itself and not the caller's reference, which may be gone or
    // point to another list by the time entries arrive.
    const FileList target = list;
    ZAVSteps::Step cd = GuardedStep([this, path](ZAVSteps::Next next, Guard guard) {
        Command command;
        command.guard = guard;
        command.onEnd = [next](bool error) {
            next(error ? ZAVSteps::Answer::Fail(7, QString(), FtpError(7)) : ZAVSteps::Answer::Ok());
        };
        Track(m_client->ChangeFolder(path), std::move(command));
    });
    ZAVSteps::Step listing = GuardedStep([this, target](ZAVSteps::Next next, Guard guard) {
        // A set of what is listed already: a folder of a hundred thousand entries is checked in
        // linear time.
        auto seen = std::make_shared<QSet<ListedKey>>();
        Command command;
        command.guard = guard;
        command.onEntry = [target, seen](const tagFTP_LIST_ENTRY &info) {
            if (!IsPlainListedName(info))
                return;
            const tagFTP_FILE_INFO entry = EntryFromListing(info);
            // Name and type together form the key: a repeated line is dropped, but a file and a
            // folder of the same name both stay.
            const ListedKey key(entry.name, entry.type);
            if (seen->contains(key))
                return;
            seen->insert(key);
            target->push_back(entry);
        };
        command.onEnd = [target, next](bool error) {
            // Newest first, with equal times left in the server's order: times 100, 300, 300
            // become 300, 300, 100 and the two 300s do not swap. A listing that failed midway is
            // sorted as well.
            std::stable_sort(target->begin(), target->end(), [](const tagFTP_FILE_INFO &a, const tagFTP_FILE_INFO &b) {
                return a.modify_time > b.modify_time;
            });
            next(error ? ZAVSteps::Answer::Fail(6, QString(), FtpError(6)) : ZAVSteps::Answer::Ok());
        };
        Track(m_client->ListFolder(), std::move(command));
    });
    RunOperation({cd, listing}, [cb](const Outcome &outcome) {
        if (cb)
            cb(outcome.Succeeded(), outcome.Succeeded() ? QJsonObject() : ErrorOf(outcome));
    });
}

// Refreshes what is known of one file, or walks a folder through GetPathInfo. The file branch
// leaves the caller's entry unchanged. In both branches the final callback says true even when a
// listing failed, so missing entries have to be noticed through onEntry.
void ZAVFtpFileGetter::GetPathInfoRecurring(tagFTP_FILE_INFO &entry, EntryCb onEntry, ResultCb done)
{
    if (entry.type == tagFTP_FILE_INFO::File) {
        // The entry is worked on as a copy; the caller gets the filled-in copy through onEntry.
        auto copy = std::make_shared<tagFTP_FILE_INFO>(entry);
        const QString origin = entry.name;
        // "/log/a.bin" gives "a.bin"; a name without a slash gives itself, because lastIndexOf
        // returns -1 and the cut starts at 0.
        const QString baseName = origin.mid(origin.lastIndexOf(QLatin1Char('/')) + 1);
        ZAVSteps::Step listing = GuardedStep([this, copy, origin, baseName, onEntry](ZAVSteps::Next next,
                                                                                    Guard guard) {
            Command command;
            command.guard = guard;
            command.onEntry = [copy, origin, baseName, onEntry](const tagFTP_LIST_ENTRY &item) {
                QString name = item.name;
                if (name.endsWith(QLatin1Char('/')))
                    name.chop(1);
                // Some servers list a file by the path they were asked for.
                if (name != baseName && name != origin) {
                    ZAV_LOG_AS("FtpFileGetter", Debug) << "warning: the return name info (" << name.toStdString()
                                                       << ") is different from origin name (" << origin.toStdString()
                                                       << ")";
                    return;
                }
                if (item.is_dir) {
                    ZAV_LOG_AS("FtpFileGetter", Debug) << "warning: " << origin.toStdString()
                                                       << " should be a file, but the return info show it is a directory";
                    return;
                }
                // A file that turns out to be a link is still reported, now as SymLink with its
                // target, so the listener must check the type again.
                if (item.is_symlink) {
                    copy->type = tagFTP_FILE_INFO::SymLink;
                    copy->link_name = item.link_target;
                }
                copy->size = item.size;
                copy->modify_time = uint32_t(std::max<qint64>(0, item.modified.toSecsSinceEpoch()));
                if (onEntry)
                    onEntry(*copy);
            };
            command.onEnd = [origin, next](bool error) {
                if (!error)
                    ZAV_LOG_AS("FtpFileGetter", Debug) << "list file (" << origin.toStdString() << ") success";
                else
                    ZAV_LOG_AS("FtpFileGetter", Debug) << "warning: list file (" << origin.toStdString()
                                                       << ") return a error";
                next(ZAVSteps::Answer::Ok());
            };
            ZAV_LOG_AS("FtpFileGetter", Debug) << "start list file: " << origin.toStdString() << " ";
            Track(m_client->ListFolder(origin), std::move(command));
        });
        // A file that cannot be listed keeps what the caller knew of it: the walk goes on.
        RunOperation({listing}, [done](const Outcome &) {
            if (done)
                done(true, QJsonObject());
        });
        return;
    }
    entry.children = std::make_shared<std::deque<tagFTP_FILE_INFO>>();
    GetPathInfo(entry.name, entry, std::move(onEntry), std::move(done));
}

// Fills the folder's tree and reports each entry as it is found. The copy taken below shares the
// new children list with the caller's folder, which is how results land in the caller's tree while
// the steps work on copies.
void ZAVFtpFileGetter::GetPathInfo(const QString &path, tagFTP_FILE_INFO &folder, EntryCb onEntry, ResultCb done)
{
    auto walk = std::make_shared<FolderWalk>();
    walk->onEntry = std::move(onEntry);
    folder.children = std::make_shared<std::deque<tagFTP_FILE_INFO>>();
    const tagFTP_FILE_INFO top = folder;
    // The whole walk is one step: folder after folder, breadth first, each listing feeding the
    // guard; a folder that cannot be listed is passed by.
    ZAVSteps::Step step = GuardedStep([this, walk, path, top](ZAVSteps::Next next, Guard guard) {
        walk->guard = guard;
        ListFolderStep(walk, std::move(next), path, top);
    });
    RunOperation({step}, [done](const Outcome &) {
        if (done)
            done(true, QJsonObject());
    });
}

// Lists one folder, then takes the next from the walk's queue when the command ends. If "/" holds
// a/ and b/, and a/ holds c/, the order is "/", "/a/", "/b/", "/a/c/". Paths are joined by plain
// concatenation, so the starting path is expected to end in a slash.
void ZAVFtpFileGetter::ListFolderStep(std::shared_ptr<FolderWalk> walk, ZAVSteps::Next next, QString path,
                                      tagFTP_FILE_INFO folder)
{
    if (!folder.children)
        folder.children = std::make_shared<std::deque<tagFTP_FILE_INFO>>();
    auto children = folder.children;
    auto seen = std::make_shared<QSet<ListedKey>>();
    Command command;
    command.guard = walk->guard;
    command.onEntry = [walk, path, children, seen](const tagFTP_LIST_ENTRY &item) {
        if (!IsPlainListedName(item))
            return;
        tagFTP_FILE_INFO entry = EntryFromListing(item);
        if (entry.type == tagFTP_FILE_INFO::Folder)
            entry.name += QLatin1Char('/');
        // Links leave here, before they reach the tree, the queue or the listener. Besides keeping
        // the walk inside the folder, this prevents an endless walk through a link that points
        // back to a parent.
        if (entry.type == tagFTP_FILE_INFO::SymLink) {
            ZAV_LOG_AS("FtpFileGetter", Debug) << "the file (" << (path + entry.name).toStdString()
                                               << ") is a symlink, link_name: " << entry.link_name.toStdString();
            return;
        }
        const ListedKey key(entry.name, entry.type);
        if (seen->contains(key))
            return;
        seen->insert(key);
        ZAV_LOG_AS("FtpFileGetter", Debug) << "get file (" << (path + entry.name).toStdString() << ") info success";
        if (entry.type == tagFTP_FILE_INFO::Folder) {
            // Created before the entry is copied into the queue and into the parent's list: both
            // copies share this list, so what is listed later for the queued one shows up in the
            // tree.
            entry.children = std::make_shared<std::deque<tagFTP_FILE_INFO>>();
            ZAV_LOG_AS("FtpFileGetter", Debug) << "the file (" << (path + entry.name).toStdString() << ") is a directory";
            walk->pending.emplace_back(path, entry);
        }
        children->push_back(entry);
        // The listener gets the entry without its children, so it holds no share of a list that
        // the walk is still filling.
        tagFTP_FILE_INFO copy = entry;
        copy.children.reset();
        if (walk->onEntry)
            walk->onEntry(copy);
    };
    const ZAVLifeWatch watch = m_life.Watch();
    command.onEnd = [this, watch, walk, next, path](bool error) {
        if (!watch)
            return;
        ZAV_LOG_AS("FtpFileGetter", Debug) << "stop get file info in the path: " << path.toStdString();
        if (!error)
            ZAV_LOG_AS("FtpFileGetter", Debug) << "List path success: " << path.toStdString();
        else
            ZAV_LOG_AS("FtpFileGetter", Debug) << "List path failure: " << path.toStdString();
        // A failed listing takes the same path as a good one: entries that came before the error
        // stay, and the queue goes on. The step is answered only when the queue is empty.
        if (walk->pending.empty()) {
            ZAV_LOG_AS("FtpFileGetter", Debug) << "Have get all the path info";
            next(ZAVSteps::Answer::Ok());
            return;
        }
        auto following = walk->pending.front();
        walk->pending.pop_front();
        ListFolderStep(walk, next, following.first + following.second.name, following.second);
    };
    ZAV_LOG_AS("FtpFileGetter", Debug) << "Start get file info in the path: " << path.toStdString();
    Track(m_client->ListFolder(path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/')), std::move(command));
}

void ZAVFtpFileGetter::DownloadFile(const QString &remotePath, DataCb cb)
{
    FetchFile(remotePath, nullptr, std::move(cb));
}

// Fetches a file in memory blocks. The callback hears (false, n, data) per block, where n is that
// block's size and not a running total, then one end: (true, 0) or (false, -1) with the error.
// Blocks of 4096 and 100 bytes give 4096, 100 and then the end. A caller must therefore test for a
// negative value before taking false as a failure.
void ZAVFtpFileGetter::FetchFile(const QString &remotePath, std::shared_ptr<ZAVPendingMd5> digest, DataCb cb)
{
    ZAVSteps::Step get = GuardedStep([this, remotePath, digest, cb](ZAVSteps::Next next, Guard guard) {
        Command command;
        command.guard = guard;
        command.onData = [this, cb] {
            // Local copies: a callback may end the command that holds this function.
            const DataCb callback = cb;
            const QByteArrayList blocks = m_client->ReadBlocks();
            for (const QByteArray &data : blocks) {
                if (!data.isEmpty() && callback)
                    callback(false, data.size(), data, QJsonObject());
            }
        };
        // Whatever is still buffered belongs to this file.
        command.onEnd = [this, flush = command.onData, next, digest](bool error) {
            // Runs before the step is answered, so the last blocks arrive ahead of the end. The
            // digest is stored before it too and can be read once the callback says true.
            flush();
            if (!error && digest)
                *digest = m_client->Digest();
            next(error ? ZAVSteps::Answer::Fail(8, QString(), FtpError(8)) : ZAVSteps::Answer::Ok());
        };
        Track(m_client->GetFile(remotePath, nullptr, digest != nullptr), std::move(command));
    });
    RunOperation({get}, [cb](const Outcome &outcome) {
        if (!cb)
            return;
        if (outcome.Succeeded())
            cb(true, 0, QByteArray(), QJsonObject());
        else
            cb(false, -1, QByteArray(), ErrorOf(outcome));
    });
}

// Downloads into a local file. The callback hears (false, n) with n the bytes so far, then (ok,
// -1) at the end, so the -1 and not the flag marks the end.
void ZAVFtpFileGetter::DownloadFileToLocal(const QString &remotePath, const QString &localPath, GetCb cb)
{
    // Written beside the local name and renamed onto it once the whole file has come: a download
    // that stalls or fails leaves nothing under that name.
    auto download = std::make_shared<ZAVPartialFile>(localPath);
    if (!download->Open()) {
        ZAV_LOG(Warning) << "cannot make the local file " << localPath.toStdString() << ": "
                         << download->Device()->errorString().toStdString();
        // This refusal comes before the function returns, with no command sent.
        if (cb)
            cb(false, -1, FtpError(2));
        return;
    }
    ZAVSteps::Step get = GuardedStep([this, remotePath, download, cb](ZAVSteps::Next next, Guard guard) {
        Command command;
        command.guard = guard;
        command.onProgress = [cb](qint64 done, qint64) {
            if (done >= 0 && cb)
                cb(false, done, QJsonObject());
        };
        // The worker writes into the file until the command's end: only then is it done with,
        // and closed before the caller hears of the end (and before a next download, started
        // from the callback, makes its own).
        auto held = std::make_shared<std::shared_ptr<ZAVPartialFile>>(download);
        command.onEnd = [held, next](bool error) {
            const std::shared_ptr<ZAVPartialFile> file = std::move(*held);
            if (error) {
                ZAV_LOG(Error) << "[OnFtpCommandFinished] Get error";
                next(ZAVSteps::Answer::Fail(8, QString(), FtpError(8)));
                return;
            }
            // All bytes have come by now, but the download counts as failed if the file cannot
            // take its final name; sub code 2 sets this apart from a failed transfer's 8.
            if (!file->Commit()) {
                ZAV_LOG(Warning) << "the downloaded file could not be put under its name "
                                 << file->Target().toStdString();
                next(ZAVSteps::Answer::Fail(2, QString(), FtpError(2)));
                return;
            }
            next(ZAVSteps::Answer::Ok());
        };
        Track(m_client->GetFile(remotePath, download->Device()), std::move(command));
    });
    RunOperation({get}, [cb](const Outcome &outcome) {
        if (cb)
            cb(outcome.Succeeded(), -1, outcome.Succeeded() ? QJsonObject() : ErrorOf(outcome));
    });
}

// Downloads one file, or all files below a folder whose children were filled by an earlier walk;
// nothing is listed here. For a single file onFinish tells its success. For a folder it says true
// when the pass is over, and failed files are known only from onFileDone.
void ZAVFtpFileGetter::DownloadFileRecurring(tagFTP_FILE_INFO entry, BlockCb onData, FileDoneCb onFileDone,
                                             FinishCb onFinish)
{
    if (entry.type == tagFTP_FILE_INFO::File) {
        const QString name = entry.name;
        const qint64 size = entry.size;
        auto digest = std::make_shared<ZAVPendingMd5>();
        FetchFile(name, digest, [name, size, digest, onData, onFileDone, onFinish](bool finished, qint64 value,
                                                                                 QByteArray data, QJsonObject) {
            if (!finished && value >= 0) {
                if (onData)
                    onData(name, data);
                return;
            }
            if (finished)
                ZAV_LOG_AS("FtpFileGetter", Debug) << "download file success: " << name.toStdString();
            else
                ZAV_LOG_AS("FtpFileGetter", Debug) << "download file error: " << name.toStdString();
            // The size passed on is the listed one, not the count of bytes received, and a failed
            // file comes with an empty digest.
            if (onFileDone)
                onFileDone(finished, name, size, finished ? *digest : ZAVPendingMd5());
            if (onFinish)
                onFinish(finished);
        });
        return;
    }
    ZAV_LOG_AS("FtpFileGetter", Debug) << "Start download file in the path: " << entry.name.toStdString();
    DownloadFileInPath(entry.name, entry, 0, std::move(onFinish), std::move(onData), std::move(onFileDone));
}

// Handles the child at one position and goes on to the next when it has ended, so one file is
// fetched at a time. Folders are finished before their later siblings: a.bin, d/ holding x, and
// e.bin come as a.bin, d/x, e.bin. A folder without a children list counts as empty.
void ZAVFtpFileGetter::DownloadFileInPath(const QString &path, tagFTP_FILE_INFO folder, size_t position,
                                          FinishCb onFinish, BlockCb onData, FileDoneCb onFileDone)
{
    if (!folder.children || position >= folder.children->size()) {
        ZAV_LOG_AS("FtpFileGetter", Debug) << "get all the file in path: " << folder.name.toStdString() << " finish";
        if (onFinish)
            onFinish(true);
        return;
    }
    const tagFTP_FILE_INFO child = folder.children->at(position);
    const QString childPath = path + child.name;
    const ZAVLifeWatch watch = m_life.Watch();
    // Continues after a file that failed as well as after a good one. The watch stops the chain
    // when the getter is gone.
    auto next = [this, watch, path, folder, position, onFinish, onData, onFileDone] {
        if (watch)
            DownloadFileInPath(path, folder, position + 1, onFinish, onData, onFileDone);
    };
    if (child.type == tagFTP_FILE_INFO::File) {
        const qint64 size = child.size;
        auto digest = std::make_shared<ZAVPendingMd5>();
        FetchFile(childPath, digest, [childPath, size, digest, onData, onFileDone, next](bool finished, qint64 value,
                                                                                       QByteArray data, QJsonObject) {
            if (!finished && value >= 0) {
                if (onData)
                    onData(childPath, data);
                return;
            }
            if (finished)
                ZAV_LOG_AS("FtpFileGetter", Debug) << "download file: " << childPath.toStdString() << " success";
            else
                ZAV_LOG_AS("FtpFileGetter", Debug) << "download file: " << childPath.toStdString() << " error";
            if (onFileDone)
                onFileDone(finished, childPath, size, finished ? *digest : ZAVPendingMd5());
            next();
        });
        return;
    }
    if (child.type == tagFTP_FILE_INFO::Folder) {
        ZAV_LOG_AS("FtpFileGetter", Debug) << "Start download file in the path: " << childPath.toStdString();
        // The subfolder's finish callback is the parent's next step, which brings control back to
        // the sibling after it.
        DownloadFileInPath(childPath, child, 0, [childPath, next](bool ok) {
            if (!ok)
                ZAV_LOG_AS("FtpFileGetter", Debug) << "download path: " << childPath.toStdString() << " error";
            next();
        }, onData, onFileDone);
        return;
    }
    // A link was never walked into; its target may lie anywhere on the device, so it is passed by.
    ZAV_LOG_AS("FtpFileGetter", Debug) << "skip the link " << childPath.toStdString();
    next();
}

void ZAVFtpFileGetter::WrapPutFileCb(PutCb cb)
{
    m_nextPutCb = std::move(cb);
}

// Uploads from the device. The callback hears (false, percent) while it runs and (ok, -1) once at
// the end, posted from the event loop. Only the pointer is passed on, so the caller must keep the
// device alive and readable until that end.
void ZAVFtpFileGetter::PutFile(QIODevice *device, const QString &remoteName, PutCb cb)
{
    WrapPutFileCb(std::move(cb));
    const PutCb caller = std::move(m_nextPutCb);
    m_nextPutCb = nullptr;
    const int putTimeoutMs = m_putTimeoutMs;
    const bool abortOnTimeout = m_abortPutOnTimeout;
    ZAVSteps::Step put = GuardedStep([this, device, remoteName, caller, putTimeoutMs,
                                      abortOnTimeout](ZAVSteps::Next next, Guard guard) {
        // The upload watchdog: restarted by every report of the upload; at its expiry it warns,
        // or (when told to) gives the upload up. It lives as long as the upload's command.
        auto watchdog = std::make_shared<ZAVTimer>(this);
        // The handlers armed below use the bare pointer: a timer whose own callback held the
        // shared one would keep itself alive.
        ZAVTimer *timer = watchdog.get();
        const auto arm = [this, timer, putTimeoutMs, abortOnTimeout, next] {
            timer->StartRepeating(putTimeoutMs, [this, timer, putTimeoutMs, abortOnTimeout, next] {
                if (!abortOnTimeout) {
                    ZAV_LOG_AS("FtpFileGetter", Debug) << "warning: ftp put file time out: " << putTimeoutMs;
                    return;
                }
                timer->Stop();
                // The upload is given up: the command ends and the connection is dropped.
                m_client->AbortCurrent();
                next(ZAVSteps::Answer::Fail(
                    0, QString(), QJsonObject{{QStringLiteral("ERROR_CODE"), 5}, {QStringLiteral("ERROR_SUB_CODE"), 2}}));
            });
        };
        auto totalKnown = std::make_shared<bool>(false); // percentages were reported: the end reports 100
        Command command;
        command.guard = guard;
        command.onProgress = [watchdog, caller, arm, totalKnown](qint64 done, qint64 total) {
            // Without a known total there is no percentage to give, the watchdog is not restarted,
            // and no closing 100 is sent.
            if (total <= 0)
                return;
            // Bytes handed to the connection are not yet bytes the server has taken: 100 waits for
            // the server's answer to the whole upload.
            *totalKnown = true;
            arm();
            // Computed in floating point, then capped: 512 of 1024 bytes gives 50, and 1024 of
            // 1024 gives 99 instead of 100.
            if (caller)
                caller(false, std::min(99, int(done * 100.0 / double(total))), QJsonObject());
        };
        command.onEnd = [watchdog, caller, totalKnown, next](bool error) {
            // Stopped first, so the watchdog cannot warn about or give up an upload that has
            // already ended.
            watchdog->Stop();
            // The server has answered for the whole file: only now is it all there.
            if (!error && *totalKnown && caller)
                caller(false, 100, QJsonObject());
            next(error ? ZAVSteps::Answer::Fail(9, QString(), FtpError(9)) : ZAVSteps::Answer::Ok());
        };
        Track(m_client->PutFile(device, remoteName), std::move(command));
        // Armed as soon as the command is queued, so silence before the first report counts
        // towards the timeout too.
        arm();
    });
    const ZAVLifeWatch watch = m_life.Watch();
    RunOperation({put}, [this, watch, caller](const Outcome &outcome) {
        const bool ok = outcome.Succeeded();
        // A good end still carries the upload's failure object, as the callers have always had it.
        const QJsonObject error = ok ? FtpError(9) : ErrorOf(outcome);
        ZAVTimerService::Instance().Schedule(kResultPostMs, this, watch, [caller, ok, error] {
            if (caller)
                caller(ok, -1, error);
        });
    });
}

// Sends a command as given and answers with the reply text under "data". A reply of any kind
// counts as success, since its code is not looked at, so the caller has to judge the text. On
// failure the callback gets an empty object, without error codes.
void ZAVFtpFileGetter::SendRawCommand(const QString &command, ResultCb cb)
{
    auto reply = std::make_shared<QJsonObject>();
    ZAVSteps::Step raw = GuardedStep([this, command, reply](ZAVSteps::Next next, Guard guard) {
        Command routes;
        routes.guard = guard;
        routes.onReply = [reply, next](const QString &text) {
            QString data = text;
            // Strips one quote at each end where present: a reply of "/log" in quotes becomes
            // /log, and inner quotes stay.
            if (data.startsWith(QLatin1Char('"')))
                data.remove(0, 1);
            if (data.endsWith(QLatin1Char('"')))
                data.chop(1);
            *reply = QJsonObject{{QStringLiteral("data"), data}};
            next(ZAVSteps::Answer::Ok());
        };
        // A command the server never saw has no reply to pass on: its refusal is the answer.
        routes.onEnd = [this, next](bool error) {
            if (error && m_client->Refused())
                next(ZAVSteps::Answer::Fail());
        };
        Track(m_client->SendRaw(command), std::move(routes));
    });
    RunOperation({raw}, [cb, reply](const Outcome &outcome) {
        if (cb)
            cb(outcome.Succeeded(), outcome.Succeeded() ? *reply : QJsonObject());
    });
}
