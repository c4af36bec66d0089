<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>velora</name>
    <message id="sessionNotRemembered">
        <source>The system keychain cannot be reached, so this sign-in will not be remembered after the program closes.</source>
        <translation>The system keychain cannot be reached, so this sign-in will not be remembered after the program closes.</translation>
    </message>
    <message id="dataDirUnavailable">
        <source>Velora cannot use its data folder %1: %2. Make the folder writable and start Velora again.</source>
        <translation>Velora cannot use its data folder %1: %2. Make the folder writable and start Velora again.</translation>
    </message>
    <message id="coreStartFailed">
        <source>The proxy component could not be started. Reinstalling Velora may help; the log has the details.</source>
        <translation>The proxy component could not be started. Reinstalling Velora may help; the log has the details.</translation>
    </message>
    <message id="coreNotResponding">
        <source>The proxy component is not responding. Try again; the log has the details.</source>
        <translation>The proxy component is not responding. Try again; the log has the details.</translation>
    </message>
    <message id="profileFetchFailed">
        <source>The configuration could not be downloaded from the account service. Check the network and try again.</source>
        <translation>The configuration could not be downloaded from the account service. Check the network and try again.</translation>
    </message>
    <message id="authorizationRequired">
        <source>Purchase and activate a plan first</source>
        <translation>Purchase and activate a plan first</translation>
    </message>
    <message id="waitingAuthorizationTip">
        <source>Choose a plan and complete payment to activate the service.</source>
        <translation>Choose a plan and complete payment to activate the service.</translation>
    </message>
    <message id="openPaymentPage">
        <source>Open the payment page</source>
        <translation>Open the payment page</translation>
    </message>
</context>
</TS>
