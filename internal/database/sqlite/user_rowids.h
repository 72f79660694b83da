// UserRowids: the rowid of each user the writer knows to have exactly one
// row, so that a group's update of a known user finds its row by rowid
// instead of through the user_id index (a third of the writer's
// instructions per event).
//
// Only a hint: the writer's UPDATE by rowid also requires the row's
// user_id, so a rowid that no longer belongs to the user changes nothing
// and the event takes the way through the index. What the check cannot
// see, another row given to a known user, only another connection can do;
// the writer forgets everything when the file's data version says another
// connection has committed, and whenever a transaction of its own is
// rolled back (rowids of rows it inserted may then be given out again).
//
// Users are keyed by a 64-bit hash of their id: two ids that meet in one
// key only cost one of them the way through the index. Bounded: past
// kMaxUsers new users are not remembered, and their events take the way
// through the index as before.
//
// Thread safety: none; the writer thread's alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace riskd::database {

class UserRowids {
 public:
  // About 6 MiB when full.
  static constexpr size_t kMaxUsers = size_t{1} << 17;

  std::optional<int64_t> Find(std::string_view user_id) const {
    const auto it = rowids_.find(Key(user_id));
    if (it == rowids_.end()) return std::nullopt;
    return it->second;
  }

  bool HasRoom() const { return rowids_.size() < kMaxUsers; }

  // The user's one row. Ignored when full.
  void Remember(std::string_view user_id, int64_t rowid) {
    if (HasRoom() || rowids_.count(Key(user_id)) != 0) rowids_[Key(user_id)] = rowid;
  }

  void Forget(std::string_view user_id) { rowids_.erase(Key(user_id)); }
  void Clear() { rowids_.clear(); }
  size_t size() const { return rowids_.size(); }

 private:
  static uint64_t Key(std::string_view user_id) { return std::hash<std::string_view>{}(user_id); }

  std::unordered_map<uint64_t, int64_t> rowids_;
};

}  // namespace riskd::database
