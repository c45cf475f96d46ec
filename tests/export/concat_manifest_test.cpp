// The concat manifest: its exact bytes, quoting, containment, and FFmpeg reading it back.
#include "export/concat_manifest.hpp"
#include "logs_and_paths/file_writes.hpp"

#include "export/support/export_media.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::ProjectFolder;
using testing::ScratchFolder;

// Builds a Segment with only a stored file path set; every other field keeps its default value.
Segment at(std::string file_path) {
    Segment s;
    s.file_path = std::move(file_path);
    return s;
}

TEST(ConcatManifest, EmptyListIsTheHeaderAlone) {
    ScratchFolder scratch;
    auto text = write_concat_list(scratch.path(), {});
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "ffconcat version 1.0\n");
    // 21 bytes are the 20 characters of "ffconcat version 1.0" plus the newline, so the header has
    // no trailing space or extra blank line.
    EXPECT_EQ(text->size(), 21u);
}

TEST(ConcatManifest, ListsCanonicalPathsInOrderWithQuotesEscaped) {
    ScratchFolder scratch;
    // The folder name holds a space, two single quotes and non-ASCII characters, so both quote
    // escaping and multi-byte UTF-8 appear in the expected text.
    const fs::path root = scratch.path() / "Rock 'n' Roll \u00e9\u6f22";
    testing::write_bytes(root / "recording/a.ts", 1);
    testing::write_bytes(root / "recording/b.ts", 1);
    // The folder as given may be a non-canonical spelling of it.
    const fs::path spelled = scratch.path() / "." / "Rock 'n' Roll \u00e9\u6f22" / "recording" / "..";
    Segment b = at("recording/b.ts");
    b.duration_ms = 6011;
    // The "./" must be resolved away: the expected line names ".../recording/a.ts".
    Segment a = at("recording/./a.ts");
    a.duration_ms = 40;
    // Order and duplicates are kept as given. The durations print with three zero-padded decimals,
    // so 6011 ms becomes 6.011 and 40 ms becomes 0.040.
    auto text = write_concat_list(spelled, {b, a, b});
    ASSERT_TRUE(text.ok()) << text.error().display();
    // Each single quote in a path is written as '\'' (close the quote, an escaped quote, reopen).
    // The prefix is canonical, so the "." and ".." from spelled do not appear.
    const std::string quoted = scratch.path().string() + "/Rock '\\''n'\\'' Roll \u00e9\u6f22/recording/";
    // Each file carries its stored length: FFmpeg lays the files end to end by it.
    EXPECT_EQ(*text, "ffconcat version 1.0\n"
                     "file '" + quoted + "b.ts'\nduration 6.011\n"
                     "file '" + quoted + "a.ts'\nduration 0.040\n"
                     "file '" + quoted + "b.ts'\nduration 6.011\n");
}

TEST(ConcatManifest, RefusesMissingFilesAndPathsOutsideTheProject) {
    ScratchFolder scratch;
    const fs::path root = scratch.path() / "proj";
    testing::write_bytes(root / "recording/a.ts", 1);
    testing::write_bytes(scratch.path() / "proj-other/x.ts", 1);
    // The link sits inside the project but points outside it, so containment has to be judged on
    // the resolved target.
    fs::create_symlink(scratch.path() / "proj-other/x.ts", root / "recording/link.ts");

    auto missing = write_concat_list(root, {at("recording/a.ts"), at("recording/gone.ts")});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
    // One missing file fails the whole list with an Io error, even though the entry before it
    // exists.
    EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory (os error 2)");

    const std::string outside = (scratch.path() / "proj-other/x.ts").string();
    // A ".." escape and the symlink resolve to the same outside file, and the message names that
    // resolved path rather than the stored one.
    for (const char* stored : {"../proj-other/x.ts", "recording/link.ts"}) {
        auto refused = write_concat_list(root, {at(stored)});
        ASSERT_FALSE(refused.ok()) << stored;
        EXPECT_EQ(refused.error().display(), "Path is outside the active project: " + outside) << stored;
    }
    // An absolute stored path is refused as InvalidPath even though it names a real file.
    auto absolute = write_concat_list(root, {at(outside)});
    ASSERT_FALSE(absolute.ok());
    EXPECT_EQ(absolute.error().kind(), ErrorKind::InvalidPath);

    // The root itself is resolved even when no segment is listed, so a missing project folder
    // fails with Io.
    EXPECT_EQ(write_concat_list(scratch.path() / "nowhere", {}).error().kind(), ErrorKind::Io);
}

TEST(ConcatManifest, RefusesALineBreakThatWouldStartANewDirective) {
    ScratchFolder scratch;
    const fs::path root = scratch.path() / "proj";
    // The file exists, so the refusal of a newline followed by directive-like text is a Validation
    // error, not an Io one.
    testing::write_bytes(root / "recording/a\nfile '.ts", 1);
    auto refused = write_concat_list(root, {at("recording/a\nfile '.ts")});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Validation);
}

// FFmpeg reads every line back to the real files, through a folder holding a quote.
TEST(ConcatManifest, FfmpegReadsItBackThroughAQuotedFolder) {
    const auto& media = testing::SegmentCache::standard();
    ScratchFolder scratch;
    // The folder name holds both a single and a double quote.
    ProjectFolder project(scratch.path(), "It's \"ours\"");
    const auto rows = media.add_to(project, project.finished_session());
    auto text = write_concat_list(project.root(), {rows[0], rows[1]});
    ASSERT_TRUE(text.ok()) << text.error().display();
    const fs::path manifest = project.root() / "temp" / "concat-test.txt";
    ASSERT_TRUE(write_whole_file(manifest, *text).ok());

    // The first frame of each listed segment, one after the other.
    const auto first = testing::first_frame_hashes(media.file(media.segments()[0]), 1);
    // Asks for up to 1000 frames, so the result's size counts the first segment's frames when it
    // holds fewer.
    const auto whole_first = testing::first_frame_hashes(media.file(media.segments()[0]), 1000);
    const auto second = testing::first_frame_hashes(media.file(media.segments()[1]), 1);
    // Reading one frame more than the first segment holds makes the last hash that of the second
    // segment's first frame.
    const auto read_back =
        testing::first_frame_hashes(manifest, static_cast<int>(whole_first.size()) + 1, "concat");
    ASSERT_EQ(read_back.size(), whole_first.size() + 1);
    EXPECT_EQ(read_back.front(), first[0]);
    EXPECT_EQ(read_back.back(), second[0]);
}

}  // namespace
}  // namespace tarvo
