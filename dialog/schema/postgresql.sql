-- The tables of the dialog modules, PostgreSQL form. Applying it again changes
-- nothing. Booleans are the text 'yes'; every other text is TEXT without a
-- limit, so this form takes whatever the SQLite form takes. Columns stand
-- in the order the modules' positional INSERTs use.

CREATE TABLE IF NOT EXISTS account (
  userid TEXT, account TEXT, dbusername TEXT, dbpassword TEXT,
  allow_ext TEXT, allow_mobile TEXT, allow_special TEXT, allow_abroad TEXT);

-- Voicemail boxes. A new box has pin ''; the voicemail draws PINs until its
-- UPDATE is accepted, so PINs other than '' are unique.
CREATE TABLE IF NOT EXISTS answer (
  phone_int TEXT, pin TEXT, email TEXT, greeting TEXT, pin_always TEXT, deny_msg TEXT);
CREATE UNIQUE INDEX IF NOT EXISTS answer_pin ON answer (pin) WHERE pin <> '';

-- Wrong PIN and access-code entries per module and calling number ('' for
-- callers without one); last_failure in seconds since 1970. Ten failures
-- lock the number until a day after the last; deleting the row lifts it.
CREATE TABLE IF NOT EXISTS pin_lock (module TEXT, caller TEXT, failures BIGINT, last_failure BIGINT);
CREATE UNIQUE INDEX IF NOT EXISTS pin_lock_key ON pin_lock (module, caller);

CREATE TABLE IF NOT EXISTS merlo (
  phone_remote TEXT, phone_last TEXT, exec_callback TEXT, allow_callback TEXT,
  allow_ext TEXT, allow_mobile TEXT, allow_special TEXT, allow_abroad TEXT);

-- Call log. sortid is "%08x" of the complemented time; rows are updated and
-- deleted by it, so no two rows share one.
CREATE TABLE IF NOT EXISTS logfile (
  userid TEXT, sortid TEXT, datetime TEXT, phone_remote TEXT, phone_local TEXT,
  called TEXT, calledid TEXT, result TEXT, record TEXT, played TEXT, rec_ext TEXT);
CREATE UNIQUE INDEX IF NOT EXISTS logfile_sortid ON logfile (sortid);
CREATE INDEX IF NOT EXISTS logfile_phone_local ON logfile (phone_local);

CREATE TABLE IF NOT EXISTS prompts (label TEXT, text TEXT);
CREATE INDEX IF NOT EXISTS prompts_label ON prompts (label);

CREATE TABLE IF NOT EXISTS soundslike (token TEXT, trans TEXT, rank INTEGER);
CREATE INDEX IF NOT EXISTS soundslike_token ON soundslike (token);

CREATE TABLE IF NOT EXISTS contact (
  userid TEXT, contactid TEXT, parentid TEXT, gender TEXT, title1 TEXT, title2 TEXT,
  firstname1 TEXT, firstname2 TEXT, lastname1 TEXT, lastname2 TEXT, department TEXT,
  phone_int TEXT, phone_ext TEXT, phone_fax TEXT, email TEXT,
  away TEXT, visible TEXT, used TEXT, deny_msg TEXT);
CREATE INDEX IF NOT EXISTS contact_contactid ON contact (contactid);
CREATE INDEX IF NOT EXISTS contact_phone_int ON contact (phone_int);
CREATE INDEX IF NOT EXISTS contact_phone_fax ON contact (phone_fax);

CREATE TABLE IF NOT EXISTS ad_attributes ("key" TEXT, attrib TEXT);

CREATE TABLE IF NOT EXISTS config ("desc" TEXT, label TEXT, value TEXT);
CREATE INDEX IF NOT EXISTS config_label ON config (label);

CREATE TABLE IF NOT EXISTS config_local (userid TEXT, contactid TEXT, label TEXT, value TEXT);
CREATE INDEX IF NOT EXISTS config_local_key ON config_local (userid, contactid, label);

-- Journal of sent and failed faxes.
CREATE TABLE IF NOT EXISTS ortel (
  userid TEXT, sortid TEXT, datetime TEXT, client TEXT, account TEXT, clip TEXT,
  tsid TEXT, phone_remote TEXT, record TEXT, status BIGINT);

-- Fax queue. The SQLite form keeps these times as ISO text; here they are
-- timestamps without zone. created and changed come from the database's
-- NOW(); nexttry is the box's local time, written and compared by the box.
CREATE TABLE IF NOT EXISTS dunmor (
  guid TEXT, status BIGINT, options BIGINT, size BIGINT, numpages BIGINT, filename TEXT,
  source TEXT, clip TEXT, sourcename TEXT, target TEXT, targetname TEXT, auth_type BIGINT,
  userid TEXT, account TEXT, email TEXT, clientip TEXT, clientid TEXT, useragent TEXT,
  tsid TEXT, created TIMESTAMP, repeat_count BIGINT, repeat_max BIGINT,
  repeat_timeout BIGINT, changed TIMESTAMP, nexttry TIMESTAMP);
CREATE INDEX IF NOT EXISTS dunmor_guid ON dunmor (guid);
