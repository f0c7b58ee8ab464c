// Routes a log area to a sink of the test's own while it lives, and puts the area back
// when it goes, so that the next test in the same process starts unrouted.
#pragma once

#include "core/log.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace kelmar::test_support {

class RoutedLogArea {
public:
    RoutedLogArea(std::string_view area, std::shared_ptr<LogSink> sink) : area_(area)
    {
        route_log_area(area_, std::move(sink));
    }
    ~RoutedLogArea() { route_log_area(area_, nullptr); }
    RoutedLogArea(const RoutedLogArea&) = delete;
    RoutedLogArea& operator=(const RoutedLogArea&) = delete;

private:
    std::string area_;
};

}  // namespace kelmar::test_support
