#include "mail/Transport.h"

#include "mail/SysMail.h"

namespace pw::mail {

namespace {

// The transport of a normal run: the built-in SMTP client, Thunderbird for a mail to be shown, and
// the MAPI stand-in (xdg-email shown, sendmail unseen).
class TSystemTransport : public TTransport {
 public:
  bCancelFn Smtp(const SmtpJob& oJob, bDoneFn bDone) override { return startSmtpJob(oJob, std::move(bDone)); }
  bool Outlook(const std::string& cSubject, const std::string& cBody, const std::vector<AddrPair>& aTo,
               const std::vector<AttachPair>& aFiles, bool lShow) override {
    // A mail that must go out unseen cannot go through a compose window.
    return lShow && sysmail::THUNDERBIRD(cSubject, cBody, aTo, aFiles);
  }
  bCancelFn Mapi(const std::string& cSubject, const std::string& cBody, const std::vector<AddrPair>& aTo,
                 const std::vector<AttachPair>& aFiles, bool lShow, bDoneFn bDone) override {
    return sysmail::MAPISENDMAIL(cSubject, cBody, aTo, aFiles, lShow, "", std::move(bDone));
  }
};

TSystemTransport& systemTransport() {
  static TSystemTransport o;
  return o;
}

TTransport*& current() {
  static TTransport* p = nullptr;
  return p;
}

}  // namespace

Delivery mapiResult(int nCode, const std::string& cError, bool lTransient) {
  Delivery o;
  o.nCode = nCode;
  o.cError = cError;
  if (nCode == 0) return o;
  o.eResult = lTransient && nCode > 1 ? Delivery::Result::Transient : Delivery::Result::Permanent;
  return o;
}

TTransport& transport() {
  return current() ? *current() : systemTransport();
}

void setTransport(TTransport* oTransport) {
  current() = oTransport;
}

}  // namespace pw::mail
