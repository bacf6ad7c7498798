-- The sealed website logins and one-time-code keys of an account ("login.<konto>.<domain>",
-- "totp.<konto>.<domain>") go with the account: nothing else refers to them, and a new account must
-- never find an old one's entries.
CREATE TRIGGER IF NOT EXISTS konten_login_eintraege_loeschen AFTER DELETE ON konten
BEGIN
    DELETE FROM einstellungen
    WHERE substr(schluessel, 1, length(OLD.id) + 7) = 'login.' || OLD.id || '.'
       OR substr(schluessel, 1, length(OLD.id) + 6) = 'totp.' || OLD.id || '.';
END;
