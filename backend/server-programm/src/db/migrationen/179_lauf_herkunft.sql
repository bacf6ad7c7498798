-- Where a chat's runs come from: app (desktop app; its runs always work
-- locally on the PC) or web (browser, phone).
ALTER TABLE chats ADD COLUMN herkunft TEXT;
