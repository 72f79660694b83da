/*
 * Joins pieces into one string in two passes, first adding up the sizes, then appending.
 */
#include "internal/logs/log_piece.h"

namespace riskd::logs {

std::string JoinPieces(std::span<const LogPiece> pieces) {
  size_t size = 0;
  // The extra byte leaves room for a separating space.
  for (const LogPiece& p : pieces) size += p.rendered().size() + 1;
  std::string text;
  text.reserve(size);
  const LogPiece* previous = nullptr;
  for (const LogPiece& p : pieces) {
    if (previous && !previous->is_text() && !p.is_text()) text += ' ';
    text += p.rendered();
    previous = &p;
  }
  return text;
}

}  // namespace riskd::logs
