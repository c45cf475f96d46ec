// Which file a record means: a file the user or another program put in its place, or rewrote
// since, differs in one of these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvo {

struct StoredFileIdentity {
    std::int64_t size_bytes = 0;
    std::int64_t modified_ns = 0;
    // None in a record written before the program kept them: such a record tells a file's
    // contents apart, not which file on which disk it is.
    std::optional<std::int64_t> device;
    std::optional<std::int64_t> inode;
    // What the file holds, in a few blocks (content_fingerprint): the same after a disk is
    // plugged in again, a copy or a restore, which change the facts above. None in a record
    // written before the program kept it, and where the file was not read.
    std::optional<std::string> fingerprint;

    bool operator==(const StoredFileIdentity&) const = default;

    bool names_the_file() const { return device.has_value() && inode.has_value(); }
};

// True when the file found is the one recorded by its cheap facts: the same size and
// modification time, and the same device and inode wherever the record has them.
inline bool same_file(const StoredFileIdentity& found, const StoredFileIdentity& recorded) {
    if (found.size_bytes != recorded.size_bytes || found.modified_ns != recorded.modified_ns) return false;
    if (recorded.device && found.device != recorded.device) return false;
    if (recorded.inode && found.inode != recorded.inode) return false;
    return true;
}

}  // namespace tarvo
