// The outbox record reader: any text parses or is refused without harm, and a record it accepts
// is written back in a form that reads back to the same record.

#include "tests/fuzz/FuzzSupport.h"
#include "watch/Outbox.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace pw;
  const std::string text(fuzz::input(data, size));
  watch::OutboxRecord o;
  std::string why;
  if (!watch::Outbox::parseRecord(text, o, &why)) {
    fuzz::require(!why.empty(), "a refusal says why");
    return 0;
  }
  const std::string once = watch::Outbox::recordText(o);
  watch::OutboxRecord back;
  fuzz::require(watch::Outbox::parseRecord(once, back, &why), "a record written reads back");
  fuzz::require(watch::Outbox::recordText(back) == once, "a record written reads back the same");
  (void)watch::Outbox::describe({o});
  return 0;
}
