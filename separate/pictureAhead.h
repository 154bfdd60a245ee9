// pictureAhead: the overview picture drawn on a thread of its own while the
// voices are resynthesised and written, so that the drawing, which runs on
// one core, takes no time of its own in a run on several. The picture is
// the one pictureBook::overview draws; only the time it is drawn changes.
#ifndef VELMOR_SEPARATE_PICTUREAHEAD_H
#define VELMOR_SEPARATE_PICTUREAHEAD_H

#include <exception>
#include <string>
#include <thread>

#include "picture.h"

class pictureAhead {
 public:
  // Starts drawing book's overview (book must outlive this object); where no
  // thread can be had, take() draws it.
  explicit pictureAhead(const pictureBook& book);
  // Waits for the drawing.
  ~pictureAhead();
  pictureAhead(const pictureAhead&) = delete;
  pictureAhead& operator=(const pictureAhead&) = delete;

  // The overview's PNG bytes, or "" with err set, as book.overview(err)
  // gives them; an exception of the drawing is thrown here.
  std::string take(std::string& err);

 private:
  const pictureBook& book;
  std::thread worker;
  std::string png, error;
  std::exception_ptr failure;
};

#endif  // VELMOR_SEPARATE_PICTUREAHEAD_H
