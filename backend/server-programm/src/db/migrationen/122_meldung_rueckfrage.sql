-- When details are missing the error assistant asks the reporter back.
ALTER TABLE meldungen ADD COLUMN rueckfrage TEXT;
ALTER TABLE meldungen ADD COLUMN antwort TEXT;
