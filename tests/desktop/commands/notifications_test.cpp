// Notification bodies as the notification server shows them.
#include <gtest/gtest.h>

#include "desktop/src/commands/notifications.h"

namespace qd = quorvane::desktop;

// Checks that a notification body has markup characters escaped when the flag says the server
// reads markup, and passes through unchanged when it does not.
TEST(Notifications, BodiesShowAsWrittenOnServersThatReadMarkup) {
  EXPECT_EQ(qd::notification_body("已整理 A & <B> 的 \"3\" 项 'x'", true),
            "已整理 A &amp; &lt;B&gt; 的 &quot;3&quot; 项 &apos;x&apos;");
  EXPECT_EQ(qd::notification_body("<b>A & B</b>", false), "<b>A & B</b>");
  EXPECT_EQ(qd::notification_body("", true), "");
}
