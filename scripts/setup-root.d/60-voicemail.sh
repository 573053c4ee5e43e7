#!/usr/bin/env bash
# 60-voicemail.sh ROOT BINDIR: the demo rows of the voicemail for `make run`.
#
# Adds to the database ROOT/lib/ZUVABOX/zuvabox.db (20-odbc.sh) what is
# missing of: the contact "Erika Muster" with phone number 0124 and a mail
# address, her mailbox 0124 (PIN 24680), the voicemail's settings in
# `config` and a German text for every prompt label the voicemail uses.
# The texts are spoken by the text-to-speech adapter (ttsespeak.zba) until
# recordings of the same label lie in the prompt folders. Rows that exist
# are kept as they are. The rule that gives calls to 0124 to the voicemail
# is in the profile (30-server.sh); its mails wait in ROOT/spool/.
set -euo pipefail
root=$1
db=$root/lib/ZUVABOX/zuvabox.db
[[ -e $db ]] || exit 0
mkdir -p "$root/spool"
# Texts are ISO-8859-1 in the database, as every text inside the suite.
iconv -f UTF-8 -t ISO-8859-1 <<'SQL' | sqlite3 "$db"
INSERT INTO contact (userid, contactid, gender, firstname1, lastname1, phone_int, email, used, visible)
  SELECT '1', 'demo1', 'Frau', 'Erika', 'Muster', '0124', 'erika.muster@example.org', 'yes', 'yes'
  WHERE NOT EXISTS (SELECT 1 FROM contact WHERE contactid = 'demo1');
INSERT INTO answer SELECT '0124', '24680', 'erika.muster@example.org', '', '', ''
  WHERE NOT EXISTS (SELECT 1 FROM answer WHERE phone_int = '0124');
CREATE TEMP TABLE demo_config (label TEXT, value TEXT);
INSERT INTO demo_config VALUES
  ('answerphone_timeout', '8'), ('answerphone_endtimeout', '3'), ('answerphone_maxtime', '60'),
  ('prompt_volume', '100'), ('number_prefix', '0');
INSERT INTO config SELECT '', label, value FROM demo_config d
  WHERE NOT EXISTS (SELECT 1 FROM config c WHERE c.label = d.label);
CREATE TEMP TABLE demo_prompts (label TEXT, text TEXT);
INSERT INTO demo_prompts VALUES
  ('p_ab_changegreeting', 'Um Ihre Ansage neu aufzunehmen,'),
  ('p_ab_changepin', 'Um eine neue PIN zu erhalten,'),
  ('p_ab_enter_pin', 'Bitte geben Sie Ihre PIN ein und schließen Sie mit der Raute-Taste ab.'),
  ('p_ab_enter_pin_more', 'Bitte geben Sie die weiteren Ziffern Ihrer PIN ein und schließen Sie mit der Raute-Taste ab.'),
  ('p_ab_greetingwasrecorded', 'Ihre Ansage wurde aufgenommen.'),
  ('p_ab_hangupifyouwant', 'Um die Abfrage zu beenden, legen Sie einfach auf.'),
  ('p_ab_heargreeting', 'Um Ihre Ansage anzuhören,'),
  ('p_ab_hearorchangegreeting', 'Um Ihre Ansage anzuhören oder zu ändern,'),
  ('p_ab_hearorchangepin', 'Um Ihre PIN zu hören oder zu ändern,'),
  ('p_ab_hearpinagain', 'Um Ihre PIN noch einmal zu hören,'),
  ('p_ab_iamthemailbox', 'Hier ist das Voicemail-System.'),
  ('p_ab_invalidchoice', 'Diese Auswahl gibt es nicht.'),
  ('p_ab_leaveyourmsg', 'Bitte hinterlassen Sie eine Nachricht nach dem Signalton.'),
  ('p_ab_mainmenu', 'Hauptmenü.'),
  ('p_ab_more_than', 'mehr als'),
  ('p_ab_msg_again', 'Um die Nachricht noch einmal zu hören,'),
  ('p_ab_msg_next', 'Um die Nachricht als gehört zu markieren und zur nächsten zu gehen,'),
  ('p_ab_msg_save', 'Um die Nachricht zu behalten,'),
  ('p_ab_msg_saved', 'Die Nachricht bleibt gespeichert.'),
  ('p_ab_msgbeep', 'Piep.'),
  ('p_ab_newmsg', 'neue Nachrichten.'),
  ('p_ab_nextmsg', 'Nächste Nachricht.'),
  ('p_ab_nomsg', 'Sie haben keine neuen Nachrichten.'),
  ('p_ab_noonehere', 'Im Moment ist niemand erreichbar.'),
  ('p_ab_nowplaying1msg', 'Sie hören jetzt die Nachricht.'),
  ('p_ab_nowplayingmsg', 'Sie hören jetzt die Nachrichten.'),
  ('p_ab_pin_not_found', 'Diese PIN ist nicht gültig.'),
  ('p_ab_playgreeting', 'Sie hören jetzt Ihre Ansage.'),
  ('p_ab_press0', 'drücken Sie die Null.'),
  ('p_ab_press1', 'drücken Sie die Eins.'),
  ('p_ab_press2', 'drücken Sie die Zwei.'),
  ('p_ab_press3', 'drücken Sie die Drei.'),
  ('p_ab_received', 'Empfangen'),
  ('p_ab_recordgreeting', 'Um eine Ansage aufzunehmen,'),
  ('p_ab_recordgreeting2', 'Um eine Ansage aufzunehmen,'),
  ('p_ab_relogin', 'Um sich mit einer anderen PIN anzumelden,'),
  ('p_ab_returntomain', 'Zurück zum Hauptmenü:'),
  ('p_ab_saygreeting', 'Bitte sprechen Sie Ihre Ansage nach dem Signalton.'),
  ('p_ab_setredirect', 'Ihre Mailbox ist eingerichtet. Leiten Sie Ihre Anrufe hierher um.'),
  ('p_ab_thisismailboxof', 'Sie sind mit der Mailbox verbunden von'),
  ('p_ab_thisismailboxofnr', 'Sie sind mit der Mailbox verbunden der Rufnummer'),
  ('p_ab_youhave', 'Sie haben'),
  ('p_ab_youhaveonemsg', 'Sie haben eine neue Nachricht.'),
  ('p_ab_yournewpinis', 'Ihre neue PIN lautet'),
  ('p_ab_yourpinis', 'Ihre PIN lautet'),
  ('p_attime', 'um'),
  ('p_bye', 'Auf Wiederhören.'),
  ('p_canthelpyou', 'Leider kann ich Ihnen nicht weiterhelfen.'),
  ('p_clock', 'Uhr'),
  ('p_den', 'den'),
  ('p_hello_morning', 'Guten Morgen.'),
  ('p_hello', 'Guten Tag.'),
  ('p_hello_evening', 'Guten Abend.'),
  ('p_hello_neutral', 'Hallo.'),
  ('p_thankyou', 'Vielen Dank.'),
  ('p_today', 'heute'),
  ('p_yesterday', 'gestern');
INSERT INTO prompts SELECT label, text FROM demo_prompts d
  WHERE NOT EXISTS (SELECT 1 FROM prompts p WHERE p.label = d.label);
SQL
echo "voicemail demo rows ready: mailbox 0124 (PIN 24680)"
