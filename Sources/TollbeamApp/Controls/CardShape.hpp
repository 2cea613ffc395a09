#pragma once
// The shape in which a bridge record reaches the views: every text it carries
// cut to what any view of it shows (the island's cards, pills and notices, the
// Actions screen), with a mark where it was cut. Run where the record is read,
// off the main thread, so the lists the main thread copies stay small.
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "Model/RequestShape.hpp"
#include "RozuVadi/Bridge.hpp"

namespace Tollbeam::Cards {

// The most of a text kept: two lines for a title, one line for a name, a
// question's text whole up to the lines a card shows, and all questions of a
// request together. Past each, a view shows the same with or without the rest.
std::size_t titleBytes();
std::size_t lineBytes();
std::size_t questionBytes();
inline constexpr std::size_t detailBytes = 1u << 20;
inline constexpr std::size_t questionsBytes = 4u << 20;

// Cuts every text of `r` to what a view shows. The id, the times and the
// hook's process stay exact, and so does a session id that could be one (a
// longer one names no session and is dropped). Where a question's text or an
// option had to be cut, or questions left out, the request is noted so that an
// answer to it turns into a dismissal (RequestShape::sendable). A detail that
// was cut is returned whole (null otherwise) and noted for the cards while
// the caller holds it.
std::shared_ptr<const RequestShape::WholeDetail> shapeForViews(RozuVadi::Bridge::Request& r);

// The bridge's pending requests as every view reads them: each record shaped
// once, as it is read, and kept in a cache of this reader's own. Call it from
// one thread at a time (a serial queue), never from the main thread.
using InboxReader = std::function<std::vector<RozuVadi::Bridge::Request>(RozuVadi::Time)>;
InboxReader shapedInbox();

}  // namespace Tollbeam::Cards
