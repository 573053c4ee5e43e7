#!/usr/bin/env bash
# 70-merlo.sh ROOT BINDIR: the demo rows of call-through and call-back for
# `make run`.
#
# Adds to the database ROOT/lib/ZUVABOX/zuvabox.db (20-odbc.sh) what is
# missing of: the row "*" of the table merlo (unknown callers may dial
# outside numbers, no mobile, special or foreign ones), the access code
# 13579 (merlo_pin) and the other settings in `config`, and a German text
# for every prompt label the module uses. Rows that exist are kept as they
# are. The rule that gives calls to 0125 to the module is in the profile
# (30-server.sh).
set -euo pipefail
root=$1
db=$root/lib/ZUVABOX/zuvabox.db
[[ -e $db ]] || exit 0
# Texts are ISO-8859-1 in the database, as every text inside the suite.
iconv -f UTF-8 -t ISO-8859-1 <<'SQL' | sqlite3 "$db"
INSERT INTO merlo SELECT '*', '', '', '', 'yes', '', '', ''
  WHERE NOT EXISTS (SELECT 1 FROM merlo WHERE phone_remote = '*');
CREATE TEMP TABLE demo_config (label TEXT, value TEXT);
INSERT INTO demo_config VALUES
  ('merlo_pin', '13579'), ('merlo_autoentry', ''), ('merlo_copytarget', ''), ('connsetup_timeout', '20'),
  ('prompt_volume', '100'), ('number_prefix', '0'), ('number_cc_prefix', '00');
INSERT INTO config SELECT '', label, value FROM demo_config d
  WHERE NOT EXISTS (SELECT 1 FROM config c WHERE c.label = d.label);
CREATE TEMP TABLE demo_prompts (label TEXT, text TEXT);
INSERT INTO demo_prompts VALUES
  ('p_hello_callthrough', 'Willkommen bei der Durchwahl.'),
  ('p_hello_callback', 'Hier ist Ihr Rückruf.'),
  ('p_system_down', 'Das System ist zur Zeit nicht verfügbar.'),
  ('p_system_denied', 'Ihre Rufnummer ist nicht freigeschaltet.'),
  ('p_pin_wrong', 'Die Zugangsnummer ist falsch.'),
  ('p_enter_phone', 'Bitte geben Sie die Zielrufnummer ein und schließen Sie mit der Raute-Taste ab.'),
  ('p_enter_pin', 'Bitte geben Sie Ihre Zugangsnummer ein und schließen Sie mit der Raute-Taste ab.'),
  ('p_redial', 'Um die letzte Nummer erneut zu wählen, drücken Sie nur die Raute-Taste.'),
  ('p_callback_off', 'Um den Rückruf auszuschalten, wählen Sie die Eins.'),
  ('p_callback_on', 'Um den Rückruf einzuschalten, wählen Sie die Zwei.'),
  ('p_nr_cleared', 'Die Eingabe wurde gelöscht.'),
  ('p_no_digits_entered', 'Sie haben keine Ziffern eingegeben.'),
  ('p_choice_denied', 'Diese Auswahl steht Ihnen nicht zur Verfügung.'),
  ('p_choice_forbidden', 'Diese Auswahl ist Ihnen nicht erlaubt.'),
  ('p_next_callback', 'Ab dem nächsten Anruf werden Sie zurückgerufen.'),
  ('p_next_no_callback', 'Ab dem nächsten Anruf werden Sie nicht mehr zurückgerufen.'),
  ('p_phonenr_forbidden', 'Diese Rufnummer dürfen Sie nicht wählen.'),
  ('p_connecting', 'Sie werden verbunden.'),
  ('p_callfailed', 'Die Verbindung kam nicht zustande.'),
  ('p_numberwrong', 'Die Rufnummer ist falsch.'),
  ('p_noanswer', 'Der Teilnehmer antwortet nicht.'),
  ('p_busy', 'Der Anschluss ist besetzt.'),
  ('p_nophone', 'Der Anschluss ist nicht verbunden.'),
  ('p_nofreeline', 'Es ist keine Leitung frei.'),
  ('p_other_phonenr', 'Sie können eine andere Rufnummer wählen.'),
  ('p_canthelpyou', 'Leider kann ich Ihnen nicht weiterhelfen.'),
  ('p_bye', 'Auf Wiederhören.');
INSERT INTO prompts SELECT label, text FROM demo_prompts d
  WHERE NOT EXISTS (SELECT 1 FROM prompts p WHERE p.label = d.label);
SQL
echo "call-through demo rows ready: number 0125 (access code 13579)"
