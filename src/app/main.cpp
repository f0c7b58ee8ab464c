#include "app/lifecycle.hpp"
#include "platform/page_assets.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    kelmar::run_application(std::vector<std::string>(argv, argv + argc), kelmar::compiled_page_assets());
}
