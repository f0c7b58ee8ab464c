#include "app/lifecycle.hpp"

int main()
{
    kelmar::run_application();
}
