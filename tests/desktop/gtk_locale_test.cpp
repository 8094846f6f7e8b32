// The toolkit under a decimal-comma locale: texts follow the user's locale, numbers stay in the
// C form the core reads and writes them in.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "desktop/gtk/gtk_app.hpp"
#include "support/decimal_comma_locale.hpp"

namespace fenlo::desktop {
namespace {

TEST(GtkLocale, TheToolkitTakesTheUsersLocaleButNumbersStayInTheCForm) {
  test::DecimalCommaLocales locales;
  ASSERT_TRUE(locales.make("de_DE")) << "localedef could not build de_DE";
  unsetenv("LC_ALL");
  unsetenv("LC_NUMERIC");
  setenv("LANG", "de_DE.UTF-8", 1);

  auto runner = gtk::build(AppSpec{}, AppConfig{}, {});
  ASSERT_TRUE(runner) << runner.error();

  EXPECT_STREQ(std::setlocale(LC_MESSAGES, nullptr), "de_DE.UTF-8");
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  EXPECT_STREQ(std::localeconv()->decimal_point, ".");
}

}  // namespace
}  // namespace fenlo::desktop
