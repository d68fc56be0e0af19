// The outbox record reader: any text parses or is refused without harm, and a record it accepts
// is written back in a form that reads back to the same record.

#include "tests/fuzz/FuzzSupport.h"
#include "watch/Outbox.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* pData, size_t nSize) {
  using namespace pw;
  const std::string cText(fuzz::input(pData, nSize));
  watch::OutboxRecord o;
  std::string cWhy;
  if (!watch::TOutbox::ParseRecord(cText, o, &cWhy)) {
    fuzz::require(!cWhy.empty(), "a refusal says why");
    return 0;
  }
  const std::string cOnce = watch::TOutbox::RecordText(o);
  watch::OutboxRecord oBack;
  fuzz::require(watch::TOutbox::ParseRecord(cOnce, oBack, &cWhy), "a record written reads back");
  fuzz::require(watch::TOutbox::RecordText(oBack) == cOnce, "a record written reads back the same");
  (void)watch::TOutbox::Describe({o});
  return 0;
}
