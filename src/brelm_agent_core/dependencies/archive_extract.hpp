#pragma once
// Unpacking a downloaded release archive. The format and compression are recognised from the
// content (zip, tar with gzip, xz or zstd, ...), never from the file name. Entries with absolute
// names, ".." components, links that point out of the target (also through other links of the
// archive, judged once the tree is complete), and special files are refused, and so is the whole
// archive with them.
#include <brelm_agent_core/dependencies/model.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>

namespace brelm::brelm_agent_core::dependencies {

struct ExtractOptions {
  // Drop the first path component of every entry ("node-v22.14.0-linux-x64/bin/node" becomes
  // "bin/node"). All entries must share that component.
  bool strip_top_folder = true;
  // Refuse archives that unpack to more than this (a decompression bomb stops here).
  std::uint64_t max_total_bytes = std::uint64_t{4} << 30;
  std::uint64_t max_entries = 200'000;
};

// Blocking: call it on the blocking pool. `target` must exist; it is meant to be a fresh staging
// folder, since a failed extraction leaves what it wrote so far. Entries are written below the
// target's real path, so links on the way to it (a linked home or ~/.local) stay as they are;
// nothing outside the target is ever removed. Damaged or unreadable archives
// and refused entries give Install with the reason; failures to write give Io, led by 磁盘空间不足
// when the disk is full. Every read and write must succeed whole (a warning of the archive
// library, such as a short write, fails the extraction), and at the end every regular file must
// hold as many bytes as its entry declares.
std::expected<void, DependencyError> extract_node_archive(const std::filesystem::path& archive,
                                                          const std::filesystem::path& target,
                                                          const ExtractOptions& options = {});

}  // namespace brelm::brelm_agent_core::dependencies
