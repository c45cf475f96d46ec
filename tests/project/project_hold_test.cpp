// The hold on a project folder: shared within this process, refused to another process while
// any copy of it lives, and given back with the last copy.
#include "project/project_hold.hpp"

#include "support/share_mount.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// What another process gets when it locks the project's lock file as a fresh process does (a
// forked copy would share this process's own record of its holds): "refused" or "held".
std::string take_in_another_process(const fs::path& project) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        const int fd = ::open((project / "project.lock").c_str(), O_RDWR | O_CLOEXEC);
        const std::string answer = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? "held" : "refused";
        (void)!::write(pipe_fds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string answer;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return answer;
}

TEST(ProjectHold, AnotherProcessWaitsForTheLastCopy) {
    testing::TempDir folder("project-hold");
    const fs::path project = folder.path() / "Show";
    fs::create_directories(project);

    std::optional<ProjectHold> open = *ProjectHold::take(project);
    ASSERT_TRUE(open->held());
    EXPECT_TRUE(fs::is_regular_file(project / "project.lock"));
    // The same folder by another path is the same project, shared in this process.
    fs::create_directory_symlink(project, folder.path() / "link");
    std::optional<ProjectHold> job = *ProjectHold::take(folder.path() / "link");
    EXPECT_EQ(*job, *open);
    std::optional<ProjectHold> copy = *job;

    EXPECT_EQ(take_in_another_process(project), "refused");
    open.reset();
    job.reset();
    EXPECT_EQ(take_in_another_process(project), "refused");
    copy.reset();
    EXPECT_EQ(take_in_another_process(project), "held");
    // And again in this process; the lock file stays where it is.
    EXPECT_TRUE(ProjectHold::take(project)->held());
    EXPECT_TRUE(fs::is_regular_file(project / "project.lock"));
}

// Copies of a project folder whose "exports" link to one folder: the project taken while another
// holds that folder is told so, for as long as it is held; a project alone there, or with a
// folder of its own, is not.
TEST(ProjectHold, TellsWhenTheExportsFolderIsHeldByAnotherProject) {
    testing::TempDir folder("project-hold-exports");
    const fs::path shared = folder.path() / "Other disk" / "exports";
    fs::create_directories(shared);
    for (const char* name : {"Show", "Show copy"}) {
        fs::create_directories(folder.path() / name);
        fs::create_directory_symlink(shared, folder.path() / name / "exports");
    }
    fs::create_directories(folder.path() / "Other" / "exports");

    std::optional<ProjectHold> original = *ProjectHold::take(folder.path() / "Show");
    EXPECT_FALSE(original->exports_folder_shared());
    std::optional<ProjectHold> copy = *ProjectHold::take(folder.path() / "Show copy");
    EXPECT_TRUE(copy->exports_folder_shared());
    const ProjectHold job = *copy;
    EXPECT_TRUE(job.exports_folder_shared());
    EXPECT_FALSE(ProjectHold::take(folder.path() / "Other")->exports_folder_shared());

    // The copy took nothing: once the original is given up, the next one to take it is alone.
    original.reset();
    EXPECT_FALSE(ProjectHold::take(folder.path() / "Show")->exports_folder_shared());
}

// The lock must be the folder's own file: a link in its place (wherever it points) or a folder
// is refused, and what it points at is left alone.
TEST(ProjectHold, ALockFileThatIsNotAPlainFileIsRefused) {
    testing::TempDir folder("project-hold-link");
    const fs::path project = folder.path() / "Show";
    fs::create_directories(project);
    const fs::path elsewhere = folder.path() / "elsewhere";
    fs::create_directory_symlink(folder.path(), project / "project.lock");
    const std::string refused = ProjectHold::take(project).error().display();
    EXPECT_EQ(refused,
              "project.lock in the project folder must be a plain file; remove what stands there and open the project "
              "again");
    fs::remove(project / "project.lock");
    fs::create_symlink(elsewhere, project / "project.lock");
    EXPECT_EQ(ProjectHold::take(project).error().display(), refused);
    EXPECT_FALSE(fs::exists(elsewhere));
    fs::remove(project / "project.lock");
    fs::create_directory(project / "project.lock");
    EXPECT_EQ(ProjectHold::take(project).error().display(), refused);
}

std::string this_host() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

std::int64_t ms_ago(std::chrono::seconds ago) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               (std::chrono::system_clock::now() - ago).time_since_epoch())
        .count();
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Where locks do not reach (another client of a network share), the mark in the lock file
// tells: a fresh mark of another computer, or of another live process of this one, refuses
// the project by name; a mark left unrefreshed, of a process that is gone, or carried along
// into a copy of the folder does not.
TEST(ProjectHold, AnotherHoldersMarkIsHonouredWhileItIsFresh) {
    testing::TempDir folder("project-hold-mark");
    const fs::path project = folder.path() / "Show";
    fs::create_directories(project);
    const fs::path lock = project / "project.lock";
    // A live process of this computer that is not this one.
    const pid_t other = ::fork();
    if (other == 0) {
        ::pause();
        ::_exit(0);
    }
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);

    struct Case {
        std::string what;
        std::string host;
        pid_t pid;
        std::chrono::seconds age;
        bool copied;
        std::string refusal;  // empty: taken
    };
    const std::string here = this_host();
    const std::string on_nas =
        "The project \"Show\" is open in Tarvo on the computer \"nas-client-2\". Close it there, then open it here "
        "again.";
    const std::string on_this =
        "The project \"Show\" is open in another Tarvo window on this computer. Close it there, then open it here "
        "again.";
    const std::vector<Case> cases = {
        {"another computer, refreshed a moment ago", "nas-client-2", 4242, std::chrono::seconds(2), false, on_nas},
        {"another computer, clock a little ahead", "nas-client-2", 4242, std::chrono::seconds(-20), false, on_nas},
        {"another computer, unrefreshed for a minute", "nas-client-2", 4242, std::chrono::seconds(60), false, ""},
        {"another live process here", here, other, std::chrono::seconds(1), false, on_this},
        {"a process here that is gone", here, gone, std::chrono::seconds(1), false, ""},
        {"a copy of a held folder", "nas-client-2", 4242, std::chrono::seconds(1), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(lock);
        {
            std::ofstream(lock) << "";
        }
        struct stat info {};
        ASSERT_EQ(::stat(lock.c_str(), &info), 0);
        std::ofstream(lock, std::ios::trunc) << "tarvo project hold\nhost=" << c.host << "\npid=" << c.pid
                                             << "\nlock=" << (c.copied ? info.st_ino + 1 : info.st_ino)
                                             << "\nrefreshed=" << ms_ago(c.age) << "\n";
        Result<ProjectHold> taken = ProjectHold::take(project);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(taken.ok());
            EXPECT_EQ(taken.error().display(), c.refusal);
            // The other holder's mark stays as it was.
            EXPECT_NE(read_file(lock).find("host=" + c.host + "\n"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(taken.ok()) << taken.error().display();
        {
            // Now this process's mark, given back with the hold.
            const ProjectHold hold = std::move(taken).value();
            const std::string mark = read_file(lock);
            EXPECT_NE(mark.find("host=" + here + "\npid=" + std::to_string(::getpid()) + "\n"), std::string::npos)
                << mark;
        }
        EXPECT_EQ(read_file(lock), "");
    }
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

// The mark is refreshed while the project is held: a holder that lives keeps its project.
TEST(ProjectHold, TheMarkIsRefreshedWhileHeld) {
    testing::TempDir folder("project-hold-refresh");
    const fs::path project = folder.path() / "Show";
    fs::create_directories(project);
    std::optional<ProjectHold> held = *ProjectHold::take(project);
    auto refreshed = [&] {
        const std::string mark = read_file(project / "project.lock");
        const std::size_t at = mark.find("refreshed=");
        return at == std::string::npos ? std::int64_t{0} : std::stoll(mark.substr(at + 10));
    };
    const std::int64_t first = refreshed();
    ASSERT_GT(first, 0);
    const auto give_up = std::chrono::steady_clock::now() + kMarkRefreshEvery * 4;
    while (refreshed() == first && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GT(refreshed(), first);
}

// A second Tarvo process that takes the project in `project` as a fresh process does (the forked
// copy holds nothing under that path: another mount is another folder to it). It answers "taken"
// or the refusal's words, then ends: its end waits for every share its descriptors lead to, so
// it is reaped once they answer.
struct AnotherProcess {
    pid_t pid = -1;
    std::string answer;
};

void open_in_another_process(const fs::path& project, AnotherProcess& other) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    other.pid = ::fork();
    if (other.pid == 0) {
        ::close(pipe_fds[0]);
        const Result<ProjectHold> taken = ProjectHold::take(project);
        const std::string answer = (taken.ok() ? std::string("taken") : taken.error().display()) + "\n";
        (void)!::write(pipe_fds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') other.answer.push_back(c);
    ::close(pipe_fds[0]);
}

// The mark ages of this process, shortened for one test.
class ShortMarkAges {
public:
    ShortMarkAges(std::chrono::milliseconds refresh_every, std::chrono::milliseconds stale_after) {
        set_mark_ages_for_tests(refresh_every, stale_after);
    }
    ~ShortMarkAges() { set_mark_ages_for_tests({}, {}); }
    ShortMarkAges(const ShortMarkAges&) = delete;
    ShortMarkAges& operator=(const ShortMarkAges&) = delete;
};

// Each held project's mark is refreshed apart from the others: while a share that stopped
// answering keeps the refresh of its project's mark waiting past the stale age, the mark of a
// project on a folder that answers stays fresh, and a second holder that the lock does not reach
// (another client of that share) is still refused.
TEST(ProjectHold, AShareThatDoesNotAnswerLeavesTheMarksElsewhereFresh) {
    using namespace std::chrono_literals;
    const std::chrono::milliseconds stale_after = 4s;
    const ShortMarkAges ages(250ms, stale_after);
    testing::TempDir far_server("project-hold-far");
    testing::TempDir near_server("project-hold-near");
    fs::create_directories(far_server.path() / "Far");
    fs::create_directories(near_server.path() / "Near");
    testing::ShareMount far_share(far_server.path(), {});
    testing::ShareMount near_share(near_server.path(), {});
    testing::ShareMount near_other_client(near_server.path(), {});
    for (const testing::ShareMount* mount : {&far_share, &near_share, &near_other_client}) {
        if (!mount->mounted()) GTEST_SKIP() << mount->why();
    }
    std::optional<ProjectHold> far = *ProjectHold::take(far_share / "Far");
    std::optional<ProjectHold> near = *ProjectHold::take(near_share / "Near");

    far_share.hang_calls_on(std::string(ProjectHold::kLockFileName));
    std::this_thread::sleep_for(stale_after + 2s);
    const std::string mark = read_file(near_server.path() / "Near" / "project.lock");
    const std::size_t at = mark.find("refreshed=");
    ASSERT_NE(at, std::string::npos) << mark;
    const auto age = std::chrono::system_clock::now() -
                     std::chrono::system_clock::time_point(std::chrono::milliseconds(std::stoll(mark.substr(at + 10))));
    EXPECT_LT(age, stale_after) << mark;
    AnotherProcess other;
    open_in_another_process(near_other_client / "Near", other);
    EXPECT_EQ(other.answer,
              "The project \"Near\" is open in another Tarvo window on this computer. Close it there, then open it "
              "here again.");

    far_share.answer();
    ::waitpid(other.pid, nullptr, 0);
    far.reset();
    near.reset();
    EXPECT_EQ(read_file(far_server.path() / "Far" / "project.lock"), "");
    EXPECT_EQ(read_file(near_server.path() / "Near" / "project.lock"), "");
}

// A share whose server went away leaves the call that takes or gives back a hold of a project
// there waiting, after it has begun with the hold; meanwhile holds of projects elsewhere are
// taken, shared and given back as ever (each command of the program takes a copy).
TEST(ProjectHold, AHoldWaitingOnAShareThatDoesNotAnswerKeepsNoOtherWaiting) {
    testing::TempDir server("project-hold-share");
    fs::create_directories(server.path() / "Far");
    testing::ShareMount share(server.path(), {});
    if (!share.mounted()) GTEST_SKIP() << share.why();
    const fs::path far = share.path() / "Far";
    testing::TempDir folder("project-hold-near");
    fs::create_directories(folder.path() / "Near");
    fs::create_directories(folder.path() / "Other");
    const std::optional<ProjectHold> near = *ProjectHold::take(folder.path() / "Near");

    for (const bool giving_back : {false, true}) {
        SCOPED_TRACE(giving_back ? "giving back" : "taking");
        std::optional<ProjectHold> far_hold;
        if (giving_back) far_hold = *ProjectHold::take(far);
        // The lock file's calls wait: the folder is found, the lock file is not answered.
        share.hang_calls_on(std::string(ProjectHold::kLockFileName));
        std::thread waiting([&] {
            if (giving_back) {
                far_hold.reset();
            } else {
                far_hold = *ProjectHold::take(far);
            }
        });
        auto elsewhere = std::async(std::launch::async, [&] {
            std::optional<ProjectHold> other = *ProjectHold::take(folder.path() / "Other");
            const ProjectHold copy = *near;
            return other->held() && copy.held();
        });
        const bool answered = elsewhere.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        share.answer();
        waiting.join();
        EXPECT_TRUE(answered);
        EXPECT_TRUE(elsewhere.get());
        EXPECT_EQ(far_hold.has_value(), !giving_back);
        far_hold.reset();
        EXPECT_EQ(read_file(server.path() / "Far" / "project.lock"), "");
    }
}

}  // namespace
}  // namespace tarvo
