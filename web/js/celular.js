// Phone-app bridge arrives here later. Start-up runs last, once every script has loaded.
init();
