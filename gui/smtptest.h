// smtptest.h - "Konfiguration testen" of the e-mail settings: one mail from
// the profile's sender to itself through the relay of section "smtp".
#pragma once

class QWidget;

// Checks the settings, queues the test mail, delivers it through the relay
// on a worker while the wait window "Teste E-Mail-Konfiguration" shows and
// the owner (may be null) is disabled, deletes the spool file and reports
// the outcome in boxes captioned "E-Mail-Test". Closing the owner's window
// ends the wait without a box (the session ends on the worker first). GUI
// thread only; always 0.
int SmtpTestMail(QWidget* owner);
