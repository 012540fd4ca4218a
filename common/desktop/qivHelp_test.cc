/*
 * Checks qivShowHelp on help folders written into a temporary folder: topics, anchors, the start
 * page and the single shared window. It also checks that a missing page, and a page reached
 * through ".." outside the help folder, are refused, and that the "help" folder is found beside a
 * help file that does not exist. Each test closes the window at its end.
 */
#include "common/desktop/qivHelp.h"

#include <gtest/gtest.h>

#include <QTextBrowser>

#include "platform/testing/temp_machine.h"

namespace {

TEST(HelpTest, TopicsOpenInTheHelpWindow) {
  vlt::testing::TempDir dir;
  dir.WriteFile("vaultine.chm/index.htm", "<html><body>Start</body></html>");
  dir.WriteFile("vaultine.chm/volumes.htm",
                "<html><body><a name='add'>Volumes</a> page</body></html>");
  // The page exists, but beside the help folder rather than inside it.
  dir.WriteFile("secret.htm", "<html><body>outside</body></html>");
  const QString chm = QString::fromStdString(dir.path()) + "/vaultine.chm";

  ASSERT_TRUE(qivShowHelp(chm + "::/volumes.htm"));
  TqivHelpWindow* window = qivHelpWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->currentPage().endsWith("/vaultine.chm/volumes.htm"));
  EXPECT_TRUE(window->browser()->toPlainText().contains("Volumes page"));

  ASSERT_TRUE(qivShowHelp(chm + "::/volumes.htm#add"));
  EXPECT_EQ(window->browser()->source().fragment(), "add");
  ASSERT_TRUE(qivShowHelp(chm + "::/"));
  EXPECT_TRUE(window->currentPage().endsWith("/index.htm")) << "an empty topic opens the start";
  EXPECT_EQ(qivHelpWindow(), window) << "one help window";

  EXPECT_FALSE(qivShowHelp(chm + "::/missing.htm"));
  // The page exists, so only the check that the page lies inside the help folder refuses it.
  EXPECT_FALSE(qivShowHelp(chm + "::/../secret.htm")) << "topics stay in the help folder";
  // Failed calls leave the previous page showing.
  EXPECT_TRUE(window->currentPage().endsWith("/index.htm"));
  // Neither the path nor a "help" folder beside it exists.
  EXPECT_FALSE(qivShowHelp(QString::fromStdString(dir.path()) + "/nothing/vaultine.chm::/x.htm"));
  window->close();
}

TEST(HelpTest, HelpFolderBesideAMissingHelpFile) {
  vlt::testing::TempDir dir;
  dir.WriteFile("help/explorer.htm", "<html><body>Explorer</body></html>");
  ASSERT_TRUE(qivShowHelp(QString::fromStdString(dir.path()) + "/vaultine.chm::/explorer.htm"));
  EXPECT_TRUE(qivHelpWindow()->currentPage().endsWith("/help/explorer.htm"));
  qivHelpWindow()->close();
}

}  // namespace
