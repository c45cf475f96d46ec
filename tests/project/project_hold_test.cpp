// The hold on a project folder: shared within this process, refused to another process while
// any copy of it lives, and given back with the last copy.
#include "project/project_hold.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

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

}  // namespace
}  // namespace tarvo
