#include "internal/rest/path_clean.h"

#include <algorithm>

namespace riskd::rest {
namespace {

// True when a segment of `path` ends at `pos`.
bool SegmentEndsAt(std::string_view path, size_t pos) {
  return pos == path.size() || path[pos] == '/';
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  // The cleaned path is out[0, w); it never grows longer than the input.
  std::string out(n, '\0');
  size_t w = 0;
  size_t r = 0;
  // out[0, dotdot) is the part a ".." may not take away.
  size_t dotdot = 0;
  if (rooted) {
    out[w++] = '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && SegmentEndsAt(path, r + 1)) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && SegmentEndsAt(path, r + 2)) {
      r += 2;
      if (w > dotdot) {
        // Drop the last segment together with the "/" before it.
        --w;
        while (w > dotdot && out[w] != '/') --w;
      } else if (!rooted) {
        if (w > 0) out[w++] = '/';
        out[w++] = '.';
        out[w++] = '.';
        dotdot = w;
      }
    } else {
      if ((rooted && w != 1) || (!rooted && w != 0)) out[w++] = '/';
      for (; r < n && path[r] != '/'; ++r) out[w++] = path[r];
    }
  }
  if (w == 0) return ".";
  out.resize(w);
  return out;
}

std::string CleanRoutePath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path.front() != '/') {
    rooted = "/";
    rooted += path;
    path = rooted;
  }
  std::string clean = CleanPath(path);
  if (path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

bool IsCleanRoutePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Each segment starts after a "/"; the last may be empty (a trailing "/").
  for (size_t start = 1; start < path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace riskd::rest
