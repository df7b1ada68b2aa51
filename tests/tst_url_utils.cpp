/*
 * Checks how links are found in text, matched to known applications and opened. The table-driven
 * tests come in pairs: Qt Test runs the _data function first, then the test of the same name once
 * per row, and QFETCH picks the row's values by column name. The last test joins the steps, from
 * typed text to the address handed to a launcher that records it. That launcher's scheme set and
 * success flag decide the outcome, so no browser or application is started.
 */
#include "platform/url_opener.h"
#include "support/fake_url_launcher.h"
#include "utils/url_utils.h"

#include <QCoroTask>
#include <QtTest>

class TestUrlUtils : public QObject
{
    Q_OBJECT

private slots:
    void findUrls_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("found"); // "originalText=url@start"

        QTest::newRow("none") << "hello world" << QStringList {};
        QTest::newRow("single word rejected") << "word" << QStringList {};
        QTest::newRow("localhost alone") << "localhost" << QStringList { "localhost=https://localhost@0" };
        QTest::newRow("localhost port path")
            << "see localhost:8080/x now" << QStringList { "localhost:8080/x=https://localhost:8080/x@4" };
        QTest::newRow("file name") << "open report.pdf" << QStringList { "report.pdf=https://report.pdf@5" };
        QTest::newRow("decimal") << "pi 3.14" << QStringList { "3.14=https://3.14@3" };
        QTest::newRow("email") << "mail a@example.com" << QStringList { "example.com=https://example.com@7" };
        // An address with a dotted user gives two links, since "@" belongs to neither:
        // "first.last" fills offsets 0 to 9, "@" stands at 10 and "example.com" starts at 11.
        QTest::newRow("email with dotted user")
            << "first.last@example.com"
            << QStringList { "first.last=https://first.last@0", "example.com=https://example.com@11" };
        // Once a path has begun, only white space ends it, so the comma and the Chinese letters
        // stay in the link.
        QTest::newRow("path runs to white space")
            << "go https://a.com/x,好的 ok" << QStringList { "https://a.com/x,好的=https://a.com/x,好的@3" };
        // Without a path the closing bracket and the full stop are left out, and the opening
        // bracket moves the start to 1.
        QTest::newRow("host without path ends at last letter")
            << "(example.com)." << QStringList { "example.com=https://example.com@1" };
        // A scheme in capitals counts as a scheme: the address is kept as written and gets no
        // second prefix.
        QTest::newRow("capital scheme") << "HTTPS://Example.com"
                                        << QStringList { "HTTPS://Example.com=HTTPS://Example.com@0" };
        QTest::newRow("www") << "www.example.org" << QStringList { "www.example.org=https://www.example.org@0" };
        QTest::newRow("ideographic space ends path")
            << "https://a.com/p\u3000next" << QStringList { "https://a.com/p=https://a.com/p@0" };
        QTest::newRow("two links") << "a.com b.org" << QStringList { "a.com=https://a.com@0", "b.org=https://b.org@6" };
        // A number alone is no link, though an address parser reads it as one
        // (3 as 0.0.0.3); dotted numbers stay links like any dotted word.
        QTest::newRow("bare number") << "offline message 1" << QStringList {};
        QTest::newRow("numbers") << "0 42 65535 007" << QStringList {};
        QTest::newRow("number with port and path") << "3:8080/x" << QStringList {};
        QTest::newRow("number with scheme") << "http://3" << QStringList {};
        QTest::newRow("version") << "version 1.2.3" << QStringList { "1.2.3=https://1.2.3@8" };
        QTest::newRow("address of numbers")
            << "192.168.1.1:8080/x" << QStringList { "192.168.1.1:8080/x=https://192.168.1.1:8080/x@0" };
        // The numbers 1, 2 and 3 are passed over, while the 4 stays because it is part of a path.
        // Counting from 0, "a.com" starts at 2 and "b.org/4" at 19.
        QTest::newRow("links beside numbers")
            << "1 a.com 2, item 3: b.org/4" << QStringList { "a.com=https://a.com@2", "b.org/4=https://b.org/4@19" };
        QTest::newRow("anchor markup") << "<a href=\"javascript:x\">0</a>" << QStringList {};
    }

    void findUrls()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, found);
        QStringList actual;
        for (const UrlMatch &match : UrlUtils::findUrls(text)) {
            // The two strings fill %1 and %2 in one pass, then the number goes to %3. No row holds
            // a percent sign, which the second arg() might take for a place marker.
            actual.append(QStringLiteral("%1=%2@%3").arg(match.originalText, match.url).arg(match.start));
            // Holds start and end to the text itself: end is one past the last character, so end -
            // start is the length.
            QCOMPARE(text.mid(match.start, match.end - match.start), match.originalText);
        }
        QCOMPARE(actual, found);
    }

    void matchText()
    {
        // The numbers fit together: "a.com" has 5 characters, so a match that starts at 1 ends at
        // 6.
        const UrlMatch match { "https://a.com", 1, 6, "a.com" };
        QCOMPARE(match.toString(), "UrlMatch(url: https://a.com, start: 1, end: 6, originalText: a.com)");
    }

    void knownApps_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("app");

        QTest::newRow("youtube") << "https://www.youtube.com/watch?v=abc"
                                 << "YouTube";
        // The host weixin.qq.com also lies under qq.com, so the narrower entry has to win over the
        // wider one.
        QTest::newRow("wechat before qq") << "https://weixin.qq.com/x"
                                          << "微信";
        QTest::newRow("qq") << "https://im.qq.com"
                            << "QQ";
        QTest::newRow("x.com") << "https://x.com/user"
                               << "Twitter/X";
        // "netflix.com" ends in the letters "x.com". A domain may match only as the whole host or
        // after a dot, or this row and the next would give Twitter/X.
        QTest::newRow("netflix is not x.com") << "https://www.netflix.com/title/1"
                                              << "Netflix";
        QTest::newRow("dropbox is not x.com") << "https://dropbox.com/s/1"
                                              << "Dropbox";
        QTest::newRow("maps short link with path") << "https://goo.gl/maps/abc"
                                                   << "Google Maps";
        // For this host the path counts too: /maps/abc in the row above is Google Maps, /other is
        // no known application.
        QTest::newRow("short host without the path") << "https://goo.gl/other"
                                                     << "";
        // The host decides, not the text anywhere in the address.
        QTest::newRow("domain in query") << "https://example.com/?next=github.com"
                                         << "";
        QTest::newRow("domain as tail of a longer host") << "https://notgithub.com/x"
                                                         << "";
        QTest::newRow("domain as head of another host") << "https://github.com.evil.example/x"
                                                        << "";
        QTest::newRow("unknown") << "https://example.com"
                                 << "";
    }

    void knownApps()
    {
        QFETCH(QString, url);
        QFETCH(QString, app);
        const auto info = UrlUtils::_getAppLinkInfo(url);
        // An address without a known application is compared as an empty name, which is what the
        // "" rows expect.
        QCOMPARE(info ? info->name : QString(), app);
    }

    void deepLinks_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("deepLink");

        QTest::newRow("youtube watch") << "https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=1"
                                       << "youtube://watch?v=dQw4w9WgXcQ";
        QTest::newRow("youtube short") << "https://youtu.be/dQw4w9WgXcQ"
                                       << "youtube://watch?v=dQw4w9WgXcQ";
        QTest::newRow("instagram") << "https://instagram.com/someone/"
                                   << "instagram://user?username=someone";
        QTest::newRow("twitter") << "https://twitter.com/jack/status/1"
                                 << "twitter://user?screen_name=jack";
        // The host is known as Twitter/X, yet no user name is taken from it, so the web address
        // comes back unchanged.
        QTest::newRow("x.com finds nothing") << "https://x.com/jack"
                                             << "https://x.com/jack";
        QTest::newRow("spotify") << "https://open.spotify.com/track/4uLU6hMC"
                                 << "spotify:track:4uLU6hMC";
        QTest::newRow("whatsapp") << "https://wa.me/15551234567"
                                  << "whatsapp://send?phone=15551234567";
        QTest::newRow("telegram") << "https://t.me/channel"
                                  << "tg://resolve?domain=channel";
        // The blank is encoded twice: the QUrl holds it as %20, then the whole address is encoded
        // as a query value and the percent sign becomes %25, which gives %2520.
        QTest::newRow("maps") << "https://maps.google.com/?q=a b"
                              << "comgooglemaps://?q=https%3A%2F%2Fmaps.google.com%2F%3Fq%3Da%2520b";
        QTest::newRow("github") << "https://github.com/o/r"
                                << "github://open?url=https%3A%2F%2Fgithub.com%2Fo%2Fr";
        QTest::newRow("no rule") << "https://reddit.com/r/x"
                                 << "https://reddit.com/r/x";
    }

    void deepLinks()
    {
        QFETCH(QString, url);
        QFETCH(QString, deepLink);
        const auto info = UrlUtils::_getAppLinkInfo(url);
        // Every row needs a known application, also "no rule"; the check has to come before *info
        // is read.
        QVERIFY(info);
        QCOMPARE(UrlUtils::_buildAppDeepLink(QUrl(url), *info), deepLink);
    }

    void openUrl()
    {
        // A service without its application installed opens in the browser.
        FakeUrlLauncher launcher;
        QVERIFY(QCoro::waitFor(UrlOpener::openUrl("youtu.be/abc", launcher)));
        QCOMPARE(launcher.launched, QStringList { "https://youtu.be/abc" });

        // With the application installed, its deep link is opened.
        launcher.launched.clear();
        // The scheme stays in the set for the rest of the test; only the record of launches is
        // cleared between the steps.
        launcher.launchableSchemes.insert("youtube");
        QVERIFY(QCoro::waitFor(UrlOpener::openUrl("https://youtu.be/abc", launcher)));
        QCOMPARE(launcher.launched, QStringList { "youtube://watch?v=abc" });

        // A service without a rule: its deep link is the web address itself.
        launcher.launched.clear();
        QVERIFY(QCoro::waitFor(UrlOpener::openUrl("reddit.com", launcher)));
        QCOMPARE(launcher.launched, QStringList { "https://reddit.com" });

        // A failed launch makes the result false. The address is still recorded, and just once, so
        // nothing else is tried after the failure.
        launcher.launched.clear();
        launcher.launchSucceeds = false;
        QVERIFY(!QCoro::waitFor(UrlOpener::openUrl("example.com", launcher)));
        QCOMPARE(launcher.launched, QStringList { "https://example.com" });
    }
};

// Creates a QCoreApplication without a GUI, enough for the event loop that waitFor() needs.
QTEST_GUILESS_MAIN(TestUrlUtils)
#include "tst_url_utils.moc"
