#pragma once
// The record an installation of the private Node.js leaves in its attempt's folder before anything
// of the staged runtime moves into place, and the look for such records. While a recorded merge
// has not ended, half of the runtime may be in place: the installation finishes it, and detection
// reads Node.js as not installed until then. Both read the record from here.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::brelm_agent_core::dependencies {

// The start of the name of an attempt's folder, directly inside the install target.
inline constexpr std::string_view kNodeInstallWorkPrefix = ".node-install-";

// The attempt folders directly inside `target` (never through a link).
std::vector<std::filesystem::path> node_install_work_dirs(const std::filesystem::path& target);

// Where an attempt's folder holds its merge record. Written once its staged runtime is complete and
// checked, before anything of it moves into place; it goes with the folder. A folder holding it is
// no leftover: its merge is finished by whoever comes next.
std::filesystem::path node_merge_record(const std::filesystem::path& work);

// What the merge record of an attempt holds: which folders it staged the runtime in and put the
// replaced entries into. Empty when one of them (or the attempt's folder) is a link, or not ours.
std::string node_merge_identity(const std::filesystem::path& work);

// Whether `work` holds a merge record, anyone's.
bool node_merge_recorded(const std::filesystem::path& work);

// A recorded merge that is ours to finish (or that a running attempt of ours holds): its record
// names exactly the folders that are there now, none of them a link. A foreign one (a link
// planted on the way, a folder made by hand) is reported once per look and left alone.
bool own_node_merge_recorded(const std::filesystem::path& work);

// Whether `target` holds a recorded merge that has not ended, a running attempt's included. One
// listing of the folder.
bool node_install_unfinished(const std::filesystem::path& target);

}  // namespace brelm::brelm_agent_core::dependencies
