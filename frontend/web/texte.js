// UI wording of the web client, German and English, by the keys of the server's text tables.
// German is the default and the fallback for every key and for every language but "en".

const DE = {
  'allg.laedt': 'Lädt …',
  'allg.abbrechen': 'Abbrechen',
  'allg.speichern': 'Speichern',
  'allg.loeschen': 'Löschen',
  'allg.schliessen': 'Schließen',
  'allg.sprache': 'Sprache',
  'allg.entfernen': 'Entfernen',
  'allg.neu_laden': 'Neu laden',
  'app.name': 'Zelta OS',
  'anmelden.titel': 'Anmelden',
  'anmelden.unter': 'Melde dich mit deinem Konto an.',
  'anmelden.email': 'E-Mail',
  'anmelden.passwort': 'Passwort',
  'anmelden.knopf': 'Anmelden',
  'anmelden.laeuft': 'Anmeldung läuft …',
  'zweifaktor.titel': 'Zweiter Schritt',
  'zweifaktor.unter': 'Gib den Code aus deiner Authenticator-App oder einen Ersatzcode ein.',
  'zweifaktor.code': 'Code',
  'zweifaktor.knopf': 'Bestätigen',
  'zweifaktor.laeuft': 'Prüft …',
  'zweifaktor.abgelaufen': 'Die Anmeldung ist abgelaufen. Bitte neu anmelden.',
  'fehler.anmeldung_falsch': 'E-Mail oder Passwort ist falsch.',
  'fehler.netz': 'Keine Verbindung zum Server.',
  'fehler.nicht_gefunden': 'Nicht gefunden.',
  'fehler.intern': 'Etwas ist schiefgegangen.',
  'fehler.text_leer': 'Bitte eine Nachricht eingeben.',
  'fehler.chat_laeuft': 'In diesem Chat läuft schon eine Antwort.',
  'fehler.titel_leer': 'Bitte einen Namen eingeben.',
  'fehler.zu_viele_versuche': 'Zu viele Fehlversuche. Bitte 15 Minuten warten.',
  'fehler.code_falsch': 'Der Code stimmt nicht.',
  'chat.neu': 'Neuer Chat',
  'chat.suche': 'Chats durchsuchen',
  'chat.nichts_gefunden': 'Nichts gefunden.',
  'chat.leer_liste': 'Noch keine Chats.',
  'chat.leer_titel': 'Womit fangen wir an?',
  'chat.leer_unter': 'Schreib eine Nachricht, um den Chat zu beginnen.',
  'chat.ohne_titel': 'Ohne Titel',
  'chat.umbenennen': 'Umbenennen',
  'chat.anheften': 'Anheften',
  'chat.loesen': 'Lösen',
  'chat.loeschen': 'Löschen',
  'chat.loeschen_frage': 'Diesen Chat wirklich löschen?',
  'chat.eingabe': 'Nachricht schreiben …',
  'chat.senden': 'Senden',
  'chat.stopp': 'Stopp',
  'chat.denken': 'Denken',
  'chat.anhang': 'Anhang',
  'chat.anhang_laedt': 'Anhang lädt …',
  'chat.anhang_weg': 'Anhang entfernen',
  'chat.abgebrochen': 'Abgebrochen',
  'chat.laden_fehler': 'Der Chat konnte nicht geladen werden.',
  'chat.gruppe.angeheftet': 'Angeheftet',
  'chat.gruppe.heute': 'Heute',
  'chat.gruppe.aelter': 'Älter',
  'chat.menue': 'Chat-Menü',
  'chat.nachschub_wartet': 'Nachricht wartet auf die laufende Antwort',
  'chat.nachschub_da': 'Nachricht an die laufende Antwort übergeben',
  'chat.liste': 'Chats',
  'chat.mehr_anzeigen': 'Ältere Nachrichten anzeigen',
  'chat.nicht_gesendet': 'Nicht gesendet:',
  'modell.standard': 'Standard',
  'modell.auffrischen': 'Modellliste neu laden',
  'modell.frei_ab': '(frei ab {zeit})',
  'modell.keins': 'Gerade ist kein Modell verfügbar.',
  'fehler.kein_abo': 'Für diesen Anbieter ist kein Abo verfügbar.',
  'fehler.pool_voll': 'Alle Pool-Abos sind gerade ausgelastet.',
  'fehler.pool_gesperrt': 'Für das Pool-Abo fehlt dir der Zugang.',
  'fehler.pool_limit': 'Dein Pool-Limit ist erreicht.',
  'fehler.zugang_abgelehnt': 'Der Schlüssel wurde abgelehnt.',
  'fehler.engine_offline': 'Die Zelta Engine ist gerade nicht erreichbar.',
  'fehler.lokal_keine_app': 'Desktop-App nicht verbunden',
  'fehler.lokal_nicht_frei': 'Nicht für dich freigegeben',
  'fehler.kein_programm': 'Nicht installiert',
  'fehler.lokal_bereit': 'Bereit',
  'fehler.lokal_laedt': 'Lädt …',
  'fehler.lokal_fehler': 'Fehler',
  'werkzeug.frage': 'Darf dieses Werkzeug laufen?',
  'werkzeug.freigabe_einmal': 'Einmal erlauben',
  'werkzeug.freigabe_immer': 'Immer erlauben',
  'werkzeug.freigabe_nein': 'Ablehnen',
  'werkzeug.grund': 'Grund (optional)',
  'werkzeug.zustand.wartet': 'wartet',
  'werkzeug.zustand.laeuft': 'läuft',
  'werkzeug.zustand.fertig': 'fertig',
  'werkzeug.zustand.fehler': 'Fehler',
  'werkzeug.zustand.abgelehnt': 'abgelehnt',
  'werkzeug.zustand.nicht_da': 'Ergebnis nicht mehr da',
  'menue.konto': 'Konto',
  'menue.darstellung': 'Darstellung',
  'menue.hell': 'Hell',
  'menue.dunkel': 'Dunkel',
  'thema.knopf': 'Thema',
  'thema.hell': 'Hell',
  'thema.dunkel': 'Dunkel',
  'konto.thema': 'Farbthema',
  'geraete.abmelden': 'Abmelden',
};

const EN = {
  'allg.laedt': 'Loading …',
  'allg.abbrechen': 'Cancel',
  'allg.speichern': 'Save',
  'allg.loeschen': 'Delete',
  'allg.schliessen': 'Close',
  'allg.sprache': 'Language',
  'allg.entfernen': 'Remove',
  'allg.neu_laden': 'Reload',
  'app.name': 'Zelta OS',
  'anmelden.titel': 'Sign in',
  'anmelden.unter': 'Sign in with your account.',
  'anmelden.email': 'Email',
  'anmelden.passwort': 'Password',
  'anmelden.knopf': 'Sign in',
  'anmelden.laeuft': 'Signing in …',
  'zweifaktor.titel': 'Second step',
  'zweifaktor.unter': 'Enter the code from your authenticator app or a backup code.',
  'zweifaktor.code': 'Code',
  'zweifaktor.knopf': 'Confirm',
  'zweifaktor.laeuft': 'Checking …',
  'zweifaktor.abgelaufen': 'The sign-in has expired. Please sign in again.',
  'fehler.anmeldung_falsch': 'Email or password is wrong.',
  'fehler.netz': 'No connection to the server.',
  'fehler.nicht_gefunden': 'Not found.',
  'fehler.intern': 'Something went wrong.',
  'fehler.text_leer': 'Please enter a message.',
  'fehler.chat_laeuft': 'An answer is already running in this chat.',
  'fehler.titel_leer': 'Please enter a name.',
  'fehler.zu_viele_versuche': 'Too many failed attempts. Please wait 15 minutes.',
  'fehler.code_falsch': 'The code is wrong.',
  'chat.neu': 'New chat',
  'chat.suche': 'Search chats',
  'chat.nichts_gefunden': 'Nothing found.',
  'chat.leer_liste': 'No chats yet.',
  'chat.leer_titel': 'Where shall we start?',
  'chat.leer_unter': 'Write a message to begin the chat.',
  'chat.ohne_titel': 'Untitled',
  'chat.umbenennen': 'Rename',
  'chat.anheften': 'Pin',
  'chat.loesen': 'Unpin',
  'chat.loeschen': 'Delete',
  'chat.loeschen_frage': 'Really delete this chat?',
  'chat.eingabe': 'Write a message …',
  'chat.senden': 'Send',
  'chat.stopp': 'Stop',
  'chat.denken': 'Thinking',
  'chat.anhang': 'Attachment',
  'chat.anhang_laedt': 'Uploading attachment …',
  'chat.anhang_weg': 'Remove attachment',
  'chat.abgebrochen': 'Stopped',
  'chat.laden_fehler': 'The chat could not be loaded.',
  'chat.gruppe.angeheftet': 'Pinned',
  'chat.gruppe.heute': 'Today',
  'chat.gruppe.aelter': 'Older',
  'chat.menue': 'Chat menu',
  'chat.nachschub_wartet': 'Message waits for the running answer',
  'chat.nachschub_da': 'Message handed to the running answer',
  'chat.liste': 'Chats',
  'chat.mehr_anzeigen': 'Show older messages',
  'chat.nicht_gesendet': 'Not sent:',
  'modell.standard': 'Default',
  'modell.auffrischen': 'Reload model list',
  'modell.frei_ab': '(free from {zeit})',
  'modell.keins': 'No model is available right now.',
  'fehler.kein_abo': 'No subscription is available for this provider.',
  'fehler.pool_voll': 'All pool subscriptions are busy right now.',
  'fehler.pool_gesperrt': 'You have no access to the pool subscription.',
  'fehler.pool_limit': 'Your pool limit is reached.',
  'fehler.zugang_abgelehnt': 'The key was refused.',
  'fehler.engine_offline': 'The Zelta Engine cannot be reached right now.',
  'fehler.lokal_keine_app': 'Desktop app not connected',
  'fehler.lokal_nicht_frei': 'Not released for you',
  'fehler.kein_programm': 'Not installed',
  'fehler.lokal_bereit': 'Ready',
  'fehler.lokal_laedt': 'Loading …',
  'fehler.lokal_fehler': 'Error',
  'werkzeug.frage': 'May this tool run?',
  'werkzeug.freigabe_einmal': 'Allow once',
  'werkzeug.freigabe_immer': 'Always allow',
  'werkzeug.freigabe_nein': 'Decline',
  'werkzeug.grund': 'Reason (optional)',
  'werkzeug.zustand.wartet': 'waiting',
  'werkzeug.zustand.laeuft': 'running',
  'werkzeug.zustand.fertig': 'done',
  'werkzeug.zustand.fehler': 'error',
  'werkzeug.zustand.abgelehnt': 'declined',
  'werkzeug.zustand.nicht_da': 'result no longer available',
  'menue.konto': 'Account',
  'menue.darstellung': 'Appearance',
  'menue.hell': 'Light',
  'menue.dunkel': 'Dark',
  'thema.knopf': 'Theme',
  'thema.hell': 'Light',
  'thema.dunkel': 'Dark',
  'konto.thema': 'Colour theme',
  'geraete.abmelden': 'Sign out',
};

let aktuell = 'de';

// The English table only for exactly "en"; every other value means German.
export function spracheSetzen(sprache) {
  aktuell = sprache === 'en' ? 'en' : 'de';
  document.documentElement.lang = aktuell;
}

export function sprache() {
  return aktuell;
}

// One text by key with its "{name}" slots filled; a key missing from both tables shows itself,
// so a typo is visible rather than an empty label.
export function t(schluessel, werte) {
  const tabelle = aktuell === 'en' ? EN : DE;
  let text = tabelle[schluessel] ?? DE[schluessel] ?? schluessel;
  if (werte) text = text.replace(/\{([a-z_]+)\}/g, (ganz, name) => (name in werte ? String(werte[name]) : ganz));
  return text;
}

// Fills every element that names a key in data-t (text), data-t-platz (placeholder) or
// data-t-titel (title and aria-label).
export function texteEinsetzen(wurzel = document) {
  for (const el of wurzel.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
  for (const el of wurzel.querySelectorAll('[data-t-platz]')) el.placeholder = t(el.dataset.tPlatz);
  for (const el of wurzel.querySelectorAll('[data-t-titel]')) {
    el.title = t(el.dataset.tTitel);
    el.setAttribute('aria-label', el.title);
  }
}

export function hat(schluessel) {
  return schluessel in DE;
}

// The text for a refusal of the server: its own (German) message, or the English table's wording
// of its code where the page is English and the table knows the code.
export function fehlerText(fehler) {
  if (aktuell === 'en' && fehler?.code && hat(`fehler.${fehler.code}`)) return t(`fehler.${fehler.code}`);
  if (fehler?.code === 'netz') return t('fehler.netz');
  return fehler?.message || t('fehler.intern');
}

export const TABELLEN = { de: DE, en: EN };
