// pictureAhead: the overview drawn beside the resynthesis (see pictureAhead.h).
#include "pictureAhead.h"

#include <utility>

#include "parallel.h"

pictureAhead::pictureAhead(const pictureBook& book) : book(book) {
  // Runs in the body, after png, error and failure are constructed.
  worker = signalFreeThread([this] {
    try {
      png = this->book.overview(error);
    } catch (...) {
      // Leaving the thread function, it would terminate the program.
      failure = std::current_exception();
    }
  });
}

pictureAhead::~pictureAhead() {
  if (worker.joinable()) worker.join();
}

std::string pictureAhead::take(std::string& err) {
  // A second call also draws afresh, as png was moved out.
  if (!worker.joinable()) return book.overview(err);
  // Only after this join may png, error and failure be read.
  worker.join();
  if (failure) std::rethrow_exception(failure);
  err = error;
  return std::move(png);
}
