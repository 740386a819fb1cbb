<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>LumoraSession</name>
    <message>
        <source>Quorvia Video Translator</source>
        <translation>Quorvia Video Translator</translation>
    </message>
    <message>
        <source>Quorvia Voice Translator</source>
        <translation>Quorvia Voice Translator</translation>
    </message>
    <message>
        <source>Device</source>
        <translation>Gerät</translation>
    </message>
    <message>
        <source>Signed-in devices</source>
        <translation>Angemeldete Geräte</translation>
    </message>
    <message>
        <source>Connection failed, please try again later</source>
        <translation>Verbindung fehlgeschlagen. Bitte versuche es später erneut.</translation>
    </message>
    <message>
        <source>Load more</source>
        <translation>Mehr laden</translation>
    </message>
    <message>
        <source>Signed in</source>
        <translation>Angemeldet</translation>
    </message>
    <message>
        <source>This device</source>
        <translation>Dieses Gerät</translation>
    </message>
    <message>
        <source>Sign Out</source>
        <translation>Abmelden</translation>
    </message>
    <message>
        <source>Sign out this device?</source>
        <translation>Dieses Gerät abmelden?</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Authentication failed</source>
        <translation>Anmeldung fehlgeschlagen</translation>
    </message>
    <message>
        <source>Your sign-in cannot be kept on this computer because no keyring is available. Start your desktop's keyring and try again.</source>
        <translation>Deine Anmeldung kann auf diesem Computer nicht gespeichert werden, weil kein Schlüsselbund verfügbar ist. Starte den Schlüsselbund deines Desktops und versuche es erneut.</translation>
    </message>
    <message>
        <source>Your saved sign-in could not be read. Please sign in again.</source>
        <translation>Deine gespeicherte Anmeldung konnte nicht gelesen werden. Bitte melde dich erneut an.</translation>
    </message>
    <message>
        <source>Please sign in again.</source>
        <translation>Bitte melde dich erneut an.</translation>
    </message>
    <message>
        <source>Too many requests right now. Please wait a moment and try again.</source>
        <translation>Gerade kommen zu viele Anfragen an. Bitte warte einen Moment und versuche es erneut.</translation>
    </message>
</context>
</TS>
