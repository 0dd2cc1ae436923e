// Every test binary starts as the application does, under the user's locale, so a number written or
// read through the C library's locale functions fails the tests run under a decimal-comma locale.
#include <gtest/gtest.h>

#include <clocale>

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
