#include "app/lifecycle.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    kelmar::run_application(std::vector<std::string>(argv, argv + argc));
}
