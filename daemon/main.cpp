#include <iostream>

int main() {
    std::cout << "orvan-tallyd " << TALLYD_VERSION << '\n';
    return 0;
}
