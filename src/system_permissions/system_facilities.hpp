#pragma once
// What the permission manager asks of the operating system, behind one interface so that tests
// hand in fakes. The Linux implementation is in linux_facilities.hpp.
#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace brelm::system_permissions {

class SystemFacilities {
 public:
  virtual ~SystemFacilities() = default;
  // Whether the process runs with administrator rights.
  virtual bool is_elevated() = 0;
  // Whether the privacy switch `name` ("microphone", "camera", "location") is on. Any failure: no.
  virtual bool consent_store_allows(std::string_view name) = 0;
  // Where the switch `name` is kept, as the user should be told (a file path on Linux).
  virtual std::string consent_location(std::string_view name) = 0;
  // Shows the settings page `page` (a page name of the catalogue or of a request). Does not wait
  // for the settings program; the error says why it could not be started.
  virtual std::expected<void, std::string> open_settings_page(boost::asio::any_io_executor ex,
                                                              std::string_view page) = 0;
  // Asks the user for administrator rights. Does not wait for the answer.
  virtual std::expected<void, std::string> prompt_elevation(boost::asio::any_io_executor ex) = 0;
};

}  // namespace brelm::system_permissions
