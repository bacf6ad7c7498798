-- Delivery state of the mail outbox: a lease per row so that two server processes never deliver the
-- same mail, the tries so far with the last error and the earliest next try, and the one-time code a
-- mail carries, which is masked in the stored text once the mail has gone out.
ALTER TABLE postausgang ADD COLUMN versuche INTEGER NOT NULL DEFAULT 0;
ALTER TABLE postausgang ADD COLUMN fehler TEXT;
ALTER TABLE postausgang ADD COLUMN naechster_at TEXT;
ALTER TABLE postausgang ADD COLUMN lease_von TEXT;
ALTER TABLE postausgang ADD COLUMN lease_bis TEXT;
ALTER TABLE postausgang ADD COLUMN code TEXT;

-- Wrong tries of an e-mail code; the fifth spends it.
ALTER TABLE email_codes ADD COLUMN versuche INTEGER NOT NULL DEFAULT 0;
